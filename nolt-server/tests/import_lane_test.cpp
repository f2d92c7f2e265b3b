// ImportMetricsBidi end to end over native gRPC (grpc++ as the client) on PostgreSQL and the
// stand-in: the scripts of batches a client sends and the acknowledgements, final status, rows
// and inserts that come out; the lane's settings; a client that stops reading.
#include <grpcpp/channel.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/core/log.h"
#include "common/testing/scoped_env.h"
#include "nolt-server/src/bulk_import/import_config.h"
#include "nolt-server/src/bulk_import/import_lane.h"
#include "nolt-server/tests/support/ingest_stack.h"

namespace nolt_server {
namespace {

using namespace std::chrono_literals;
using testing::batch;

using ImportCall = std::unique_ptr<grpc::ClientReaderWriter<nolt::MetricsBatch, nolt::IngestAck>>;

// Each test changes lane_ before it opens a stream. The server side sees the change because
// import_lane_ is set to the same object.
class ImportLane : public testing::IngestStack {
 protected:
  void SetUp() override {
    IngestStack::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // lane would be wired to members that were never set.
    if (HasFatalFailure()) return;
    lane_ = std::make_shared<bulk_import::ImportLaneConfig>();
    lane_->enabled = true;
    // Far below the default of 250000, so that one batch of 10000 points already reaches the cut
    // and is inserted and acknowledged while the stream is open.
    lane_->cut_rows = 10000;
    // wait_idle expects exactly these two permits to be back, so the two numbers must change
    // together.
    lane_->insert_permits = nolt::async::Semaphore::create(2);
    lane_->store = store_;
    lane_->pool = pool_;
    lane_->locks = locks_;
    lane_->tracker = tracker_;
    lane_->executor = executor();
    import_lane_ = lane_;
  }

  // Sends the batches (calling `between` after each), then reads every answer.
  testing::StreamOutcome stream(const std::vector<nolt::MetricsBatch>& batches,
                                std::function<void(size_t, ImportCall&)> between = {}) {
    grpc::ClientContext ctx;
    // Turns a stream that hangs into a failed status after two minutes instead of a test that
    // never ends.
    ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    auto rw = stub().ImportMetricsBidi(&ctx);
    for (size_t i = 0; i < batches.size(); ++i) {
      // A false return means the stream is already over. The remaining batches are dropped, and
      // the reason comes out as the final status below.
      if (!rw->Write(batches[i])) break;
      // Runs once the write is done, which does not mean that the server has handled the batch. An
      // acknowledgement read in here is consumed and will be missing from the returned outcome.
      if (between) between(i, rw);
    }
    return testing::finish_stream(*rw);
  }
  // Counters live in a shared registry and keep what earlier tests added, so callers compare a
  // reading from before the stream with one from after it.
  uint64_t import_counter(const char* name) {
    return nolt::metrics::registry().counter(name).value();
  }
  // The client can see its final status before the server side has finished, so this polls for up
  // to 5 s (500 times 10 ms). The expectations then fail if work is still in flight or an insert
  // permit was not returned.
  void wait_idle() {
    for (int i = 0; i < 500 && tracker_->activity_snapshot().in_flight_work != 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(tracker_->activity_snapshot().in_flight_work, 0u);
    EXPECT_EQ(lane_->insert_permits->available(), 2u);
  }
  size_t events(const nolt::log::ScopedCapture& c, std::string_view message) {
    size_t n = 0;
    for (const auto& e : c.events()) n += e.target == "nolt_server::import" && e.message == message;
    return n;
  }

  std::shared_ptr<bulk_import::ImportLaneConfig> lane_;
};

constexpr std::string_view kCompleted = "Import stream completed";
constexpr std::string_view kSkipped =
    "Import skipped unstorable points (metric name > 2048 bytes or NUL, or timestamp outside the "
    "Postgres range)";

// The final acknowledgement is sent even when no batch arrived, here with a total of 0 and without
// an insert.
TEST_F(ImportLane, EmptyStreamAcknowledgesZero) {
  nolt::log::ScopedCapture capture;
  auto out = stream({});
  EXPECT_TRUE(out.status.ok()) << out.status.error_message();
  EXPECT_EQ(out.acks, (std::vector<uint64_t>{0}));
  EXPECT_EQ(inserts_logged(), 0u);
  EXPECT_EQ(events(capture, kCompleted), 1u);
  wait_idle();
}

// The cut is checked against whole batches: 25000 points pass the cut of 10000 but are not split
// into three inserts. The total is acknowledged once after that insert and once more at the end of
// the stream.
TEST_F(ImportLane, OneLargeBatchIsOneInsertPastTheCut) {
  auto rows_before = import_counter("vadr2_import_rows_total");
  auto version = pg_.value("SELECT version FROM runs WHERE run_id = 'r'");
  auto out = stream({batch("p", "r", 25000)});
  EXPECT_TRUE(out.status.ok()) << out.status.error_message();
  EXPECT_EQ(out.acks, (std::vector<uint64_t>{25000, 25000}));
  EXPECT_EQ(inserts_logged(), 1u);
  EXPECT_EQ(stored(), 25000u);
  EXPECT_EQ(import_counter("vadr2_import_rows_total") - rows_before, 25000u);
  EXPECT_EQ(pg_.value("SELECT version FROM runs WHERE run_id = 'r'"), version) << "no bookkeeping";
  EXPECT_EQ(pg_.value("SELECT count(*) FROM run_metrics"), "0");
  wait_idle();
}

// The buffer holds 3000, 6000 and 9000 points after the first three batches, all below the cut, so
// nothing is acknowledged. The fourth brings it to 12000, and one insert and one acknowledgement
// cover all four.
TEST_F(ImportLane, SmallBatchesAreAcknowledgedOnlyOnceInserted) {
  std::vector<uint64_t> stored_after;
  auto out = stream({batch("p", "r", 3000, 0), batch("p", "r", 3000, 3000),
                     batch("p", "r", 3000, 6000), batch("p", "r", 3000, 9000)});
  EXPECT_TRUE(out.status.ok()) << out.status.error_message();
  EXPECT_EQ(out.acks, (std::vector<uint64_t>{12000, 12000}));
  EXPECT_EQ(inserts_logged(), 1u);
  EXPECT_EQ(stored(), 12000u);
  wait_idle();
}

TEST_F(ImportLane, UnstorablePointsAreCountedAndAcknowledged) {
  nolt::log::ScopedCapture capture;
  auto bad = batch("p", "r", 5);
  for (auto& p : *bad.mutable_points()) p.set_timestamp_ms(9000000000000001);
  // The first batch leaves nothing to insert, so its 5 points are acknowledged without waiting for
  // a cut. The 2 good points wait for the end of the stream and raise the running total to 7,
  // though only 2 rows are stored.
  auto out = stream({bad, batch("p", "r", 2)});
  EXPECT_TRUE(out.status.ok()) << out.status.error_message();
  EXPECT_EQ(out.acks, (std::vector<uint64_t>{5, 7})) << "acknowledged at once on an empty buffer";
  EXPECT_EQ(stored(), 2u);
  ASSERT_EQ(events(capture, kSkipped), 1u);
  for (const auto& e : capture.events()) {
    if (e.message == kSkipped) {
      EXPECT_EQ(e.field("skipped_invalid"), "5");
    }
  }
  wait_idle();
}

// Ten texts of 100000 bytes stay just under the cut of 1048576 and eleven exceed it, while 15 rows
// are nowhere near the row cut. Only the byte size can therefore cause the first insert.
TEST_F(ImportLane, ByteCutInsertsBeforeTheRowCut) {
  lane_->byte_cut = 1 << 20;
  std::vector<nolt::MetricsBatch> batches;
  for (int i = 0; i < 15; ++i) {
    nolt::MetricsBatch b;
    b.set_project_id("p");
    b.set_run_id("r");
    auto* p = b.add_points();
    p->set_metric_name("log");
    p->set_step(i);
    p->set_timestamp_ms(1000);
    p->set_text_data(std::string(100000, 'x'));
    batches.push_back(std::move(b));
  }
  auto out = stream(batches);
  EXPECT_TRUE(out.status.ok()) << out.status.error_message();
  // The estimate counts allocations, so the crossing batch is the tenth or the eleventh; the
  // rest is inserted at the end, under the final acknowledgement.
  ASSERT_EQ(out.acks.size(), 2u) << ::testing::PrintToString(out.acks);
  EXPECT_GE(out.acks[0], 10u);
  EXPECT_LE(out.acks[0], 11u);
  EXPECT_EQ(out.acks[1], 15u);
  EXPECT_EQ(inserts_logged(), 2u);
  EXPECT_EQ(stored(), 15u);
}

// The callback takes the only acknowledgement, which is why the outcome lists none. The second
// batch is refused because the run is checked again in mid-stream, not just when the stream opens.
TEST_F(ImportLane, RunTrashedBetweenBatchesEndsWithTheAdmissionStatus) {
  auto out =
      stream({batch("p", "r", 10000, 0), batch("p", "r", 10000, 10000)}, [&](size_t i, auto& rw) {
        if (i != 0) return;
        nolt::IngestAck ack;
        // Waiting for this answer proves that the first insert is done before the run is trashed.
        // It relies on the batch reaching the cut: a smaller one would get no answer here, and the
        // read would block until the deadline.
        ASSERT_TRUE(rw->Read(&ack));
        EXPECT_EQ(ack.accepted_points(), 10000u);
        pg_.psql("UPDATE runs SET deleted_at = now() WHERE run_id = 'r'");
      });
  EXPECT_EQ(out.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(out.status.error_message(), "run is in Trash and no longer writable");
  EXPECT_TRUE(out.acks.empty());
  EXPECT_EQ(stored(), 10000u) << "the earlier insert stays";
  wait_idle();
}

TEST_F(ImportLane, BadIdentityOrFrameEndsTheStreamWithItsStatus) {
  // The first batch reaches the cut, so it is inserted and acknowledged before the second is
  // rejected. Its rows are the 10000 still counted at the end of this test.
  auto reserved = stream({batch("p", "r", 10000), batch("trash", "r", 3)});
  EXPECT_EQ(reserved.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(reserved.status.error_message(), "project_id 'trash' is reserved");
  EXPECT_EQ(reserved.acks, (std::vector<uint64_t>{10000}));
  // One byte over the limit of 256.
  auto long_id = stream({batch("p", std::string(257, 'r'), 1)});
  EXPECT_EQ(long_id.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(long_id.status.error_message(),
            "project_id/run_id must be at most 256 bytes with no NUL bytes");

  // A frame that does not decode as MetricsBatch: field 1 as a varint, not a string.
  stub();
  grpc::ClientContext ctx;
  // The generated stub accepts only MetricsBatch, so the call is built by hand on the same method
  // path with another message type for its requests.
  grpc::internal::RpcMethod method("/nolt.Nolt/ImportMetricsBidi",
                                   grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<grpc::ClientReaderWriter<nolt::IngestAck, nolt::IngestAck>> rw(
      grpc::internal::ClientReaderWriterFactory<nolt::IngestAck, nolt::IngestAck>::Create(
          channel_.get(), method, &ctx));
  nolt::IngestAck not_a_batch;
  not_a_batch.set_accepted_points(7);
  rw->Write(not_a_batch);
  rw->WritesDone();
  nolt::IngestAck ack;
  // No answer precedes the failure, so the read ends at once and the status has to be fetched with
  // Finish.
  EXPECT_FALSE(rw->Read(&ack));
  auto status = rw->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
  EXPECT_EQ(stored(), 10000u);
  wait_idle();
}

// The insert is delayed by 3 s against a deadline of 1 s, so the deadline always comes first. As
// the rows may or may not have been written, the points are not acknowledged and the test does not
// check the stored count.
TEST_F(ImportLane, InsertTimeoutIsUnavailableWithTheDeadline) {
  lane_->insert_io = 1s;
  fault({{"match", "INSERT INTO vadr2.metrics"}, {"action", "delay"}, {"delay_ms", 3000}});
  auto failures = import_counter("vadr2_import_insert_failures_total");
  auto out = stream({batch("p", "r", 10)});
  EXPECT_EQ(out.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(out.status.error_message(),
            "ClickHouse insert exceeded an I/O deadline of 1s; outcome unknown");
  EXPECT_TRUE(out.acks.empty());
  EXPECT_EQ(import_counter("vadr2_import_insert_failures_total") - failures, 1u);
  wait_idle();
}

TEST_F(ImportLane, ClientThatStopsReadingStopsItsStreamSilently) {
  nolt::log::ScopedCapture capture;
  {
    grpc::ClientContext ctx;
    auto rw = stub().ImportMetricsBidi(&ctx);
    // Each batch reaches the cut on its own, and none of the answers is read.
    for (int i = 0; i < 4; ++i) rw->Write(batch("p", "r", 10000, i * 10000));
    ctx.TryCancel();
    (void)rw->Finish();
  }
  // Must come before the checks, since the server may still be winding down the cancelled stream
  // and could log after the count.
  wait_idle();
  EXPECT_EQ(events(capture, kCompleted), 0u);
  // How many of the four inserts got through before the cancel depends on timing, so only the
  // upper bound is certain.
  EXPECT_LE(stored(), 40000u);
}

TEST_F(ImportLane, DisabledLaneRefusesAtOnce) {
  lane_->enabled = false;
  auto out = stream({batch("p", "r", 1)});
  EXPECT_EQ(out.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(out.status.error_message(),
            "bulk import is disabled on this server (set NOLT_IMPORT_ENABLED=1)");
  EXPECT_EQ(stored(), 0u);
}

// Values out of range are clamped with one warning each: 5 rows become 10000, 2000000 become
// 1000000, and a concurrency of 0 or 9 becomes 1 or 8. A switch that cannot be read, such as
// "maybe", keeps the default of false and warns once.
TEST(ImportSettings, LenientReadersClampAndDefault) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    bool enabled;
    uint64_t cut_rows;
    uint64_t concurrency;
    size_t warnings;
  } cases[] = {
      {{}, false, 250000, 2, 0},
      {{{"NOLT_IMPORT_CUT_ROWS", "5"}, {"NOLT_IMPORT_CONCURRENCY", "0"}}, false, 10000, 1, 2},
      {{{"NOLT_IMPORT_CUT_ROWS", "2000000"}, {"NOLT_IMPORT_CONCURRENCY", "9"}},
       false,
       1000000,
       8,
       2},
      {{{"NOLT_IMPORT_ENABLED", "yes"}}, true, 250000, 2, 0},
      {{{"NOLT_IMPORT_ENABLED", "maybe"}}, false, 250000, 2, 1},
  };
  for (const auto& c : cases) {
    nolt::testing::ScopedEnv env;
    // Cleared first, so that a value from the surrounding environment cannot leak into a case that
    // leaves the name out.
    for (auto name : {"NOLT_IMPORT_ENABLED", "NOLT_IMPORT_CUT_ROWS", "NOLT_IMPORT_CONCURRENCY"}) {
      env.unset(name);
    }
    for (const auto& [k, v] : c.env) env.set(k, v);
    // Starts after the environment is set and before the load, so it holds the warnings of this
    // case alone.
    nolt::log::ScopedCapture capture;
    auto lane = bulk_import::load_import_config({}, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(lane->enabled, c.enabled);
    EXPECT_EQ(lane->cut_rows, c.cut_rows);
    // No insert is running, so the free permits equal the configured concurrency.
    EXPECT_EQ(lane->insert_permits->available(), c.concurrency);
    size_t warnings = 0;
    std::optional<nolt::log::Event> configured;
    for (const auto& e : capture.events()) {
      warnings += e.level == nolt::log::Level::warn;
      if (e.message == "bulk import lane configured") configured = e;
    }
    EXPECT_EQ(warnings, c.warnings);
    // Stops here if the summary event was not logged, because the lines below dereference it.
    ASSERT_TRUE(configured);
    EXPECT_EQ(configured->field("enabled"), c.enabled ? "true" : "false");
    EXPECT_EQ(configured->field("cut_rows"), std::to_string(c.cut_rows));
    EXPECT_EQ(configured->field("concurrency"), std::to_string(c.concurrency));
  }
}

}  // namespace
}  // namespace nolt_server
