// IngestMetrics end to end: a grpc++ writer, the native listener, the insert tasks, the
// ClickHouse stand-in on the real engine and PostgreSQL. Faults of the stand-in show what a
// failing insert answers, what it counts and that everything it held comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/core/log.h"
#include "common/core/metrics.h"
#include "nolt-server/tests/support/ingest_stack.h"

namespace nolt_server {
namespace {

using namespace std::chrono_literals;
using testing::batch;

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer the server runs many times slower: streams get longer to finish and the
// load test sends fewer points per stream (as many streams end, and each still in several
// batches).
constexpr auto kStreamDeadline = 600s;
// Must divide by both batch sizes of the load test, 1000 and 5000, because it sends whole batches
// and would otherwise overshoot the expected total. Here a stream has 10 or 2 batches.
constexpr int kPointsPerLoadStream = 10000;
#else
constexpr auto kStreamDeadline = 60s;
// Gives 20 batches of 1000 or 4 of 5000 per stream, and 960000 points over all 48 streams.
constexpr int kPointsPerLoadStream = 20000;
#endif

struct Outcome {
  grpc::Status status;
  uint64_t accepted = 0;
};

class IngestStreamTest : public testing::IngestStack {
 protected:
  // Runs one whole stream: writes the batches in order, closes the sending side, then waits for
  // the final status.
  Outcome ingest(const std::vector<nolt::MetricsBatch>& batches) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kStreamDeadline);
    nolt::IngestAck ack;
    auto writer = stub().IngestMetrics(&ctx, &ack);
    for (const auto& b : batches) {
      // A failed write means the stream has already ended, for instance because an earlier batch
      // was refused. The rest is pointless to send, and Finish() below reports the reason.
      if (!writer->Write(b)) break;
    }
    writer->WritesDone();
    // Braced initializers are evaluated left to right, so Finish() has filled the ack before its
    // count is read. With the members in the other order the count would be read too early.
    Outcome out{writer->Finish(), ack.accepted_points()};
    return out;
  }
};

TEST_F(IngestStreamTest, EmptyStreamAnswersZeroWithoutAnInsert) {
  nolt::log::ScopedCapture capture;
  auto out = ingest({});
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  EXPECT_EQ(out.accepted, 0u);
  EXPECT_EQ(inserts_logged(), 0u);
  // Turns true only if the completion event is seen and reports zero points, so a missing event
  // fails the test as well.
  bool completed = false;
  for (const auto& e : capture.events()) {
    EXPECT_NE(e.level, nolt::log::Level::warn) << e.message;
    if (e.message == "Ingest stream completed") completed = e.field("total_points") == "0";
  }
  EXPECT_TRUE(completed);
}

// The handler's own events, the warning included, carry its span; nothing else does.
TEST_F(IngestStreamTest, TheHandlerLogsInsideItsSpan) {
  nolt::log::ScopedCapture capture;
  // The first batch's 2049-byte name gets its points skipped and draws the warning, while the
  // second is stored. That gives one warning and one completion event, the two counted below.
  auto out = ingest({batch("p", "r", 2, 0, std::string(2049, 'n')), batch("p", "r", 3)});
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  int spanned = 0;
  for (const auto& e : capture.events()) {
    SCOPED_TRACE(e.message);
    bool handlers = e.message.starts_with("Skipped unstorable points") ||
                    e.message == "Ingest stream completed";
    if (!handlers) continue;
    ++spanned;
    // Fatal, because the next lines index the first span.
    ASSERT_EQ(e.spans.size(), 1u);
    EXPECT_EQ(e.spans[0].name, "ingest_metrics");
    EXPECT_TRUE(e.spans[0].fields.empty());
  }
  EXPECT_EQ(spanned, 2);
}

TEST_F(IngestStreamTest, LargeBatchIsCutIntoInsertsMidBatchAndBookkept) {
  auto out = ingest({batch("p", "r", 25000)});
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  EXPECT_EQ(out.accepted, 25000u);
  EXPECT_EQ(stored(), 25000u);
  EXPECT_EQ(inserts_logged(), 3u) << "10000 + 10000 mid-batch, 5000 at the end";
  // Asked right after the answer, with no wait, because a client that has its answer may rely on
  // the run being known as pending.
  auto pending = runs_with_pending_bookkeeping(*bookkeeping_, "p", std::vector<std::string>{"r"});
  EXPECT_EQ(pending.size(), 1u) << "the commit is pending before the answer";
  EXPECT_TRUE(tracker_->activity_snapshot().last_committed_ingest_ago_ms);
  expect_idle();
}

TEST_F(IngestStreamTest, UnstorablePointsAreSkippedCountedAndWarnedOnce) {
  nolt::log::ScopedCapture capture;
  // All seven points share the overlong name. Skipping them is not an error: the stream ends OK,
  // accepts 0 and warns once with the total instead of once per point.
  auto out = ingest({batch("p", "r", 7, 0, std::string(2049, 'n'))});
  ASSERT_TRUE(out.status.ok());
  EXPECT_EQ(out.accepted, 0u);
  int warnings = 0;
  for (const auto& e : capture.events()) {
    if (e.level != nolt::log::Level::warn) continue;
    ++warnings;
    EXPECT_EQ(e.message,
              "Skipped unstorable points (metric name > 2048 bytes or NUL, or timestamp outside "
              "the Postgres range)");
    EXPECT_EQ(e.field("skipped_invalid"), "7");
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(IngestStreamTest, RefusalsOfIdentityAndRunState) {
  pg_.psql(
      "INSERT INTO runs (project_id, run_id, run_name, ordinal, deleted_at) "
      "VALUES ('p', 'gone', 'gone', 2, now())");
  // The cases share one database, so stored_after is a running total. In the first, 10000 points
  // fill a cut that is inserted before the reserved project arrives, and those rows stay although
  // the stream fails. The later cases add none.
  const struct {
    const char* name;
    std::vector<nolt::MetricsBatch> batches;
    grpc::StatusCode code;
    std::string message;
    uint64_t stored_after;
  } cases[] = {
      {"reserved project after a flush", {batch("p", "r", 10000), batch("trash", "r", 3)},
       grpc::INVALID_ARGUMENT, "project_id 'trash' is reserved", 10000},
      {"run id too long", {batch("p", std::string(257, 'r'), 1)}, grpc::INVALID_ARGUMENT,
       "project_id/run_id must be at most 256 bytes with no NUL bytes", 10000},
      {"unknown run", {batch("p", "nobody", 2)}, grpc::NOT_FOUND, "run does not exist", 10000},
      {"trashed run", {batch("p", "gone", 2)}, grpc::FAILED_PRECONDITION,
       "run is in Trash and no longer writable", 10000},
  };
  for (const auto& c : cases) {
    auto out = ingest(c.batches);
    EXPECT_EQ(out.status.error_code(), c.code) << c.name;
    EXPECT_EQ(out.status.error_message(), c.message) << c.name;
    EXPECT_EQ(stored(), c.stored_after) << c.name;
  }
  expect_idle();
}

TEST_F(IngestStreamTest, FailingInsertsAnswerTheirStatusAndGiveEverythingBack) {
  // Shortened so that the hanging case ends after one second. The "1s" in its expected text
  // follows from this value.
  timings_.insert_io = 1000ms;
  const struct {
    const char* name;
    nlohmann::json fault;
    grpc::StatusCode code;
    std::string message_start;
    const char* outcome;
  } cases[] = {
      {"server error", {{"action", "error"}, {"code", 241}, {"message", "memory limit"}},
       grpc::INTERNAL, "ClickHouse insert failed: ", "error"},
      {"hang", {{"action", "hang"}}, grpc::UNAVAILABLE,
       "ClickHouse insert exceeded an I/O deadline of 1s; outcome unknown", "timeout"},
      {"reset", {{"action", "reset"}}, grpc::UNAVAILABLE, "ClickHouse insert transport failed: ",
       "network"},
  };
  for (const auto& c : cases) {
    // Drops the previous case's fault, so that only the one installed below is active.
    clear_faults();
    nlohmann::json f = c.fault;
    // Limits the fault to inserts into the metrics table and leaves other statements alone.
    f["match"] = "INSERT INTO vadr2.metrics";
    fault(f);
    // The counter may already hold attempts from before, so only the difference of one is checked.
    double attempts = metric("vadr2_ch_insert_attempts_total", {"outcome", c.outcome});
    auto out = ingest({batch("p", "r", 5)});
    EXPECT_EQ(out.status.error_code(), c.code) << c.name;
    EXPECT_TRUE(out.status.error_message().starts_with(c.message_start))
        << c.name << ": " << out.status.error_message();
    EXPECT_EQ(metric("vadr2_ch_insert_attempts_total", {"outcome", c.outcome}), attempts + 1)
        << c.name;
    // Checked after every case, so that a leak is pinned to the kind of failure that caused it.
    expect_idle();
  }
  clear_faults();
  EXPECT_TRUE(bookkeeping_->empty()) << "no failed insert was bookkept";
}

TEST_F(IngestStreamTest, InsertSlowerThanTheStreamWaitIsUnknownAndKeepsItsPermit) {
  timings_.stream_wait = 1000ms;
  fault({{"match", "INSERT INTO vadr2.metrics"}, {"action", "delay"}, {"delay_ms", 2500}});
  double timeouts = metric("vadr2_ch_insert_response_timeouts_total");
  auto out = ingest({batch("p", "r", 5)});
  EXPECT_EQ(out.status.error_code(), grpc::UNAVAILABLE);
  EXPECT_EQ(out.status.error_message(), "ClickHouse insert exceeded 1s; outcome unknown");
  EXPECT_EQ(metric("vadr2_ch_insert_response_timeouts_total"), timeouts + 1);
  EXPECT_EQ(admission().flush_semaphore->available(), admission().flush_concurrency - 1)
      << "the task runs on with its permit";
  // About 1.5 s of the delay remain at this point, so the sleep leaves roughly a second for the
  // insert to finish and release what it holds.
  std::this_thread::sleep_for(2500ms);
  expect_idle();
  EXPECT_EQ(stored(), 5u) << "the insert went on and stored the rows";
}

TEST_F(IngestStreamTest, DrainingRefusesInsertsBeforeTheStores) {
  ASSERT_TRUE(standin_->control("DELETE", "log"));
  bookkeeping_->set_draining();
  auto out = ingest({batch("p", "r", 5)});
  EXPECT_EQ(out.status.error_code(), grpc::UNAVAILABLE);
  EXPECT_EQ(out.status.error_message(), "server shutting down");
  EXPECT_EQ(inserts_logged(), 0u) << "no request reached the stand-in";
  expect_idle();
}

TEST_F(IngestStreamTest, LockedRunsTableTimesTheAdmissionOut) {
  timings_.admission = 500ms;
  // The transaction stays open across the ingest call, because the table lock lasts until it ends.
  // ACCESS EXCLUSIVE conflicts even with plain reads, so admission cannot look at the run and runs
  // into its time limit.
  auto tx = run(pool_->begin());
  ASSERT_TRUE(tx) << tx.error().to_string();
  auto locked = run(tx->query("LOCK TABLE runs IN ACCESS EXCLUSIVE MODE"));
  ASSERT_TRUE(locked) << locked.error().to_string();
  auto out = ingest({batch("p", "r", 5)});
  EXPECT_EQ(out.status.error_code(), grpc::UNAVAILABLE);
  EXPECT_EQ(out.status.error_message(), "pre-insert admission exceeded 5s");
  EXPECT_EQ(inserts_logged(), 0u);
  // Frees the table before the idle check, so that nothing is still waiting on the lock.
  run(tx->rollback());
  expect_idle();
}

TEST_F(IngestStreamTest, UncappedUnaryFlushesTakeNoPermit) {
  settings_.cap_unary_flushes = false;
  auto& waits = nolt::metrics::registry();
  // Every permit wait adds a sample to this histogram, so an unchanged count shows that the
  // three-point flush went ahead without asking for a permit.
  auto before = waits.histogram("vadr2_flush_permit_wait_duration_seconds").count();
  auto out = ingest({batch("p", "r", 3)});
  ASSERT_TRUE(out.status.ok());
  EXPECT_EQ(waits.histogram("vadr2_flush_permit_wait_duration_seconds").count(), before);
}

// Several writers at once, each streaming runs in large batches, as a training fleet does: every
// point lands and everything the streams held comes back. A stream that ended used to free the
// cancellation state of its last read while that read was still finishing, which crashed the
// server under this load.
TEST_F(IngestStreamTest, ConcurrentStreamsOfLargeBatchesAllLand) {
  constexpr int kWriters = 8, kStreams = 6, kPoints = kPointsPerLoadStream;
  for (int w = 0; w < kWriters; ++w) {
    for (int r = 0; r < kStreams; ++r) {
      // The ordinals are distinct across all writers: writer 0 gets 2 to 7, writer 1 gets 8 to 13,
      // and the last run of writer 7 gets 49.
      pg_.psql(
          fmt::format("INSERT INTO runs (project_id, run_id, run_name, ordinal) "
                      "VALUES ('p', 'w{}r{}', 'n', {})",
                      w, r, 2 + w * kStreams + r));
    }
  }
  stub();
  std::atomic<uint64_t> accepted{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value, since the loop variable changes while the threads
    // run. Everything else is captured by reference and outlives them because they are joined
    // below.
    writers.emplace_back([&, w] {
      // Even writers need ten batches to fill a cut of 10000 rows and odd ones only two, so small
      // and large batches reach the server at the same time.
      const int size = w % 2 == 0 ? 1000 : 5000;
      for (int r = 0; r < kStreams; ++r) {
        std::vector<nolt::MetricsBatch> batches;
        for (int first = 0; first < kPoints; first += size) {
          // Passing the offset lets each batch continue where the one before it ended: 0, 1000,
          // 2000 and so on for an even writer.
          batches.push_back(batch("p", fmt::format("w{}r{}", w, r), size, first));
        }
        auto out = ingest(batches);
        EXPECT_TRUE(out.status.ok()) << out.status.error_message();
        accepted += out.accepted;
      }
    });
  }
  // The totals are final only after every thread has ended.
  for (auto& t : writers) t.join();
  const uint64_t total = uint64_t{kWriters} * kStreams * kPoints;
  // Compared with the same total as the stored rows below, so a point that was acknowledged but
  // lost, or stored twice, would show.
  EXPECT_EQ(accepted.load(), total);
  EXPECT_EQ(stored(), total);
  expect_idle();
}

}  // namespace
}  // namespace nolt_server
