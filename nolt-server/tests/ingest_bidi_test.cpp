// IngestMetricsBidi end to end: acknowledgement order under concurrent inserts held by the
// stand-in, the first failure ending the stream, same-key waits and a departed client.
#include <gtest/gtest.h>

#include <cstring>

#include "common/core/log.h"
#include "common/core/siphash.h"
#include "nolt-server/src/ingest/batch_key.h"
#include "nolt-server/tests/support/ingest_stack.h"

namespace nolt_server {
namespace {

using namespace std::chrono_literals;
using testing::batch;

TEST(BatchKey, NamesThePointNotItsValue) {
  clickhouse::MetricRow a{.project_id = "p", .run_id = "r", .metric_name = "m", .step = 1};
  clickhouse::MetricRow b = a;
  b.value = 2.0f;
  b.timestamp_ms = 9;
  EXPECT_EQ(ingest::batch_key(a), ingest::batch_key(b)) << "only the identity counts";
  b.step = 2;
  EXPECT_NE(ingest::batch_key(a), ingest::batch_key(b));
  // Project and run joined without separators would read "pr" for both this row and the first one,
  // and the other fields are equal, so only the separators can tell them apart.
  clickhouse::MetricRow shifted{.project_id = "pr", .run_id = "", .metric_name = "m", .step = 1};
  EXPECT_NE(ingest::batch_key(a), ingest::batch_key(shifted)) << "the separators keep fields apart";
}

// SipHash-1-3, both keys 0, of the four strings each ended by 0xFF and the step's eight
// little-endian bytes; the identities leave the step 7 and 0 bytes into a block.
TEST(BatchKey, HashesTheIdentityBytesThenTheStep) {
  // The length is passed because the literal holds zero bytes, at which a string built from the
  // bare pointer would end. The last byte, 0x80, sets the sign bit, so the step is negative.
  const std::string step = std::string("\x05\x01\0\0\0\0\0\x80", 8);
  clickhouse::MetricRow row{.project_id = "p", .run_id = "r", .metric_name = "m", .step = 0};
  std::memcpy(&row.step, step.data(), 8);
  // Seven bytes come before the step: p, r and m with an 0xFF each, and one more 0xFF for the
  // empty tag. The name "mm" below makes it eight. A letter from a to f straight after \xff would
  // be read as part of the escape.
  EXPECT_EQ(ingest::batch_key(row), nolt::siphash13(0, 0, "p\xffr\xffm\xff\xff" + step));
  row.metric_name = "mm";
  EXPECT_EQ(ingest::batch_key(row), nolt::siphash13(0, 0, "p\xffr\xffmm\xff\xff" + step));
}

// The keys of a cut, the hash state kept across rows of one series, are each row's own key.
TEST(BatchKey, KeysOfACutAreEachRowsKey) {
  using Row = clickhouse::MetricRow;
  // Neighbouring rows change the step, add and drop a tag, shift a letter between project and run,
  // change the run, and move to a 40-byte name. Hash state wrongly carried over from the previous
  // row would give a key that differs from the row's own.
  const std::vector<Row> rows = {
      {.project_id = "p", .run_id = "r", .metric_name = "m", .step = 1},
      {.project_id = "p", .run_id = "r", .metric_name = "m", .step = 2},
      {.project_id = "p", .run_id = "r", .metric_name = "m", .tag = "t", .step = 2},
      {.project_id = "p", .run_id = "r", .metric_name = "m", .step = 3},
      {.project_id = "pr", .run_id = "", .metric_name = "m", .step = 3},
      {.project_id = "p", .run_id = "r2", .metric_name = "m", .step = 3},
      {.project_id = "p", .run_id = "r2", .metric_name = std::string(40, 'n'), .step = -1},
      {.project_id = "p", .run_id = "r2", .metric_name = std::string(40, 'n'), .step = 7},
  };
  auto keys = ingest::batch_keys(rows);
  ASSERT_EQ(keys.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(keys[i], ingest::batch_key(rows[i])) << i;
  EXPECT_TRUE(ingest::batch_keys({}).empty());
}

class BidiTest : public testing::IngestStack {
 protected:
  // The callback runs after the writes and before finish_stream, so a test can keep the stream
  // open for a while without sending.
  testing::StreamOutcome stream(const std::vector<nolt::MetricsBatch>& batches,
                                std::function<void()> after_writes = {}) {
    grpc::ClientContext ctx;
    // Bounds a stream that hangs; this deadline runs on the system clock.
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    auto rw = stub().IngestMetricsBidi(&ctx);
    for (const auto& b : batches) {
      // Write returns false once the stream has broken, as when the server ends it early. That is
      // no failure here, since the reason arrives with the final status.
      if (!rw->Write(b)) break;
    }
    if (after_writes) after_writes();
    return testing::finish_stream(*rw);
  }
  // The fault applies once, so inserts after the first go through while that one is held. A failed
  // control call is reported as a test failure and gives 0.
  int64_t hold_first_insert() {
    auto id = standin_->control(
        "POST", "faults",
        nlohmann::json{{"match", "INSERT INTO vadr2.metrics"}, {"action", "hold"}, {"times", 1}}
            .dump());
    EXPECT_TRUE(id);
    return id ? nlohmann::json::parse(*id)["id"].get<int64_t>() : 0;
  }
  // A failed ASSERT leaves only this helper, not its caller, so a releaser thread still goes on to
  // release the insert instead of leaving the stream stuck.
  void wait_held(int count) {
    auto held = standin_->control("GET", fmt::format("held?count={}&timeout_ms=20000", count));
    ASSERT_TRUE(held);
    ASSERT_TRUE(nlohmann::json::parse(*held)["reached"].get<bool>()) << *held;
  }
  void release_all() { ASSERT_TRUE(standin_->control("POST", "release", "{}")); }
  uint64_t cuts(const char* kind) {
    return nolt::metrics::registry()
        .counter("vadr2_ingest_flush_cuts_total", {{"kind", kind}})
        .value();
  }
};

TEST_F(BidiTest, OneBatchOneFlushOneAck) {
  nolt::log::ScopedCapture capture;
  auto data = cuts("data");
  auto out = stream({batch("p", "r", 3)});
  EXPECT_TRUE(out.status.ok()) << out.status.error_message();
  EXPECT_EQ(out.acks, std::vector<uint64_t>{3});
  EXPECT_EQ(cuts("data"), data + 1);
  EXPECT_EQ(stored(), 3u);
  bool completed = false;
  for (const auto& e : capture.events()) {
    // Assigned rather than accumulated, so the last completion event decides.
    if (e.message == "Bidi ingest stream completed") completed = e.field("points_consumed") == "3";
  }
  EXPECT_TRUE(completed);
  expect_idle();
}

// The handler only sets the stream up inside its span; the pump is a task of its own and logs
// outside it.
TEST_F(BidiTest, ThePumpLogsOutsideTheHandlersSpan) {
  nolt::log::ScopedCapture capture;
  auto out = stream({batch("p", "r", 3)});
  EXPECT_TRUE(out.status.ok()) << out.status.error_message();
  int completed = 0;
  for (const auto& e : capture.events()) {
    if (e.message != "Bidi ingest stream completed") continue;
    ++completed;
    EXPECT_TRUE(e.spans.empty()) << e.spans.front().name;
  }
  EXPECT_EQ(completed, 1);
}

TEST_F(BidiTest, SkippedPointsAreAcknowledgedByTheTickWithoutAnInsert) {
  // The 800 ms pause outlasts the 300 ms cut age, so the tick comes while the stream is still
  // open. Later ticks in the pause find nothing new to acknowledge, hence a single ack_only cut.
  timings_.cut_age = 300ms;
  auto ack_only = cuts("ack_only");
  auto out = stream({batch("p", "r", 5, 0, std::string(2049, 'n'))},
                    [] { std::this_thread::sleep_for(800ms); });
  EXPECT_TRUE(out.status.ok());
  EXPECT_EQ(out.acks, std::vector<uint64_t>{5}) << "consumed points count, stored or not";
  EXPECT_EQ(cuts("ack_only"), ack_only + 1);
  EXPECT_EQ(inserts_logged(), 0u);
}

TEST_F(BidiTest, AcksStayInFlushOrderWhenALaterInsertFinishesFirst) {
  hold_first_insert();
  std::thread releaser([this] {
    wait_held(1);
    // The two later inserts are done before the first is let go.
    for (int i = 0; i < 200 && stored() < 15000; ++i) std::this_thread::sleep_for(20ms);
    release_all();
  });
  // The batch is cut into 10000, 10000 and 5000 points. The last two make the 15000 rows the
  // releaser waits for, so they are stored while the first insert is still held.
  auto out = stream({batch("p", "r", 25000)});
  releaser.join();
  EXPECT_TRUE(out.status.ok()) << out.status.error_message();
  EXPECT_EQ(out.acks, (std::vector<uint64_t>{10000, 20000, 25000}));
  EXPECT_EQ(stored(), 25000u);
  expect_idle();
}

TEST_F(BidiTest, LaterFailureEndsTheStreamBeforeTheEarlierAck) {
  hold_first_insert();
  std::thread releaser([this] {
    wait_held(1);
    // Leaves time for the refusal of the second batch to end the stream while the first insert is
    // still held.
    std::this_thread::sleep_for(1500ms);
    release_all();
  });
  auto out = stream({batch("p", "r", 10000), batch("p", "nobody", 10000)});
  releaser.join();
  EXPECT_EQ(out.status.error_code(), grpc::NOT_FOUND);
  EXPECT_EQ(out.status.error_message(), "run does not exist");
  EXPECT_TRUE(out.acks.empty()) << "the held insert's ack came after the failure";
  expect_idle();
}

TEST_F(BidiTest, SameIdentityWaitsForTheEarlierInsert) {
  auto& reg = nolt::metrics::registry();
  auto waits = reg.histogram("vadr2_flush_same_key_wait_duration_seconds").count();
  hold_first_insert();
  std::thread releaser([this] {
    wait_held(1);
    std::this_thread::sleep_for(500ms);
    // The wait before this gives the second insert half a second to go wrong: had it not waited
    // for the first, its one row would be stored by now.
    EXPECT_EQ(stored(), 0u) << "the second insert did not wait";
    release_all();
  });
  // The first batch fills a cut of 10000, so the single repeated point falls into a second flush.
  // In one flush there would be no earlier insert to wait for.
  auto out = stream({batch("p", "r", 10000), batch("p", "r", 1)});
  releaser.join();
  EXPECT_TRUE(out.status.ok()) << out.status.error_message();
  EXPECT_EQ(out.acks, (std::vector<uint64_t>{10000, 10001}));
  EXPECT_EQ(reg.histogram("vadr2_flush_same_key_wait_duration_seconds").count(), waits + 1);
}

TEST_F(BidiTest, ReservedProjectEndsTheStreamAfterEarlierAcks) {
  auto out = stream({batch("p", "r", 10000), batch("trash", "r", 1)});
  EXPECT_EQ(out.status.error_code(), grpc::INVALID_ARGUMENT);
  EXPECT_EQ(out.status.error_message(), "project_id 'trash' is reserved");
  // None or one passes: the acknowledgement of the first 10000 points may or may not get out
  // before the refusal ends the stream.
  EXPECT_LE(out.acks.size(), 1u);
  expect_idle();
}

TEST_F(BidiTest, DepartedClientEndsThePumpAndTheInsertsStillRelease) {
  hold_first_insert();
  {
    grpc::ClientContext ctx;
    auto rw = stub().IngestMetricsBidi(&ctx);
    ASSERT_TRUE(rw->Write(batch("p", "r", 10000)));
    wait_held(1);
    // TryCancel only asks for cancellation; Finish then waits for the call to end. Its status is
    // discarded, as the test is about what the server does afterwards.
    ctx.TryCancel();
    (void)rw->Finish();
  }
  // Released only once the client is gone, so the insert completes with nobody left to
  // acknowledge.
  release_all();
  expect_idle();
  EXPECT_EQ(stored(), 10000u) << "the running insert completed";
}

}  // namespace
}  // namespace nolt_server
