// Post-ingest bookkeeping written to PostgreSQL: run and project versions, latest metric times,
// run_metrics registration in chunks, and the one notice per flush a dashboard receiver gets.
#include <gtest/gtest.h>

#include "common/async/deadline.h"
#include "common/core/log.h"
#include "nolt-server/src/ingest/bookkeeping_flush.h"
#include "nolt-server/tests/support/ingest_stack.h"

namespace nolt_server {

namespace asio = boost::asio;
namespace {

using namespace std::chrono_literals;
using clickhouse::MetricRow;

// Hand-made rows are summarised and merged into the shared pending state, and a flush then writes
// that state to PostgreSQL and publishes a notice. Effects are read back from the tables, from a
// subscribed receiver and from the pending state itself. A commit alone writes no table, so tests
// call flush before looking there. What a flush does not cover, such as a batch merged meanwhile
// or registrations beyond one chunk, stays pending for the next one.
MetricRow point(std::string run_id, std::string name, int64_t ts, char kind = 'n') {
  MetricRow row{.project_id = "p", .run_id = std::move(run_id), .metric_name = std::move(name),
                .timestamp_ms = ts};
  if (kind == 'n') row.value = 1.0f;
  if (kind == 't') row.text_data = "line";
  if (kind == 'c') row.cdn_key = "key";
  return row;
}

TEST(SummarizeBatch, SystemPrefixAndTypeRanks) {
  const struct {
    const char* name;
    // The slash belongs to the prefix: "system/" counts with nothing after it, while "system" and
    // "systems/x" are ordinary names.
    bool system;
  } names[] = {{"system/", true}, {"system/gpu", true}, {"system", false},
               {"systems/x", false}, {"loss", false}};
  for (const auto& n : names) {
    std::vector<MetricRow> rows{point("r", n.name, 5)};
    auto s = ingest::summarize_batch(rows);
    ASSERT_EQ(s.touches.size(), 1u);
    EXPECT_EQ(s.touches[0].sys_ms.has_value(), n.system) << n.name;
    EXPECT_EQ(s.touches[0].main_ms.has_value(), !n.system) << n.name;
  }
  // The text row with time 9 sits between the other two of its metric, so taking the first or the
  // last row would give both a wrong type and a wrong time.
  std::vector<MetricRow> rows{point("r", "m", 3, 'c'), point("r", "m", 9, 't'),
                              point("r", "m", 4, 'n'), point("r2", "m", 1, 'n')};
  auto s = ingest::summarize_batch(rows);
  ASSERT_EQ(s.touches.size(), 2u);
  EXPECT_EQ(s.touches[0].main_ms, 9);
  ASSERT_EQ(s.metrics.size(), 2u);
  EXPECT_EQ(s.metrics[0].type, ingest::MetricType::text_stream) << "the higher rank wins";
  EXPECT_EQ(s.metrics[1].type, ingest::MetricType::numeric);
}

class BookkeepingTest : public testing::IngestStack {
 protected:
  void SetUp() override {
    IngestStack::SetUp();
    // A fatal failure in the base set-up returns only from that function, so without this check
    // the set-up would go on with a stack that is not ready.
    if (HasFatalFailure()) return;
    receiver_.emplace(versions_.subscribe());
  }
  // at_ms is the time of ingestion, separate from the timestamps inside the rows; it ends up in
  // last_ingested_at.
  void commit(std::vector<MetricRow> rows, int64_t at_ms) {
    record_committed_batch(*bookkeeping_, ingest::summarize_batch(rows), at_ms);
  }
  asio::awaitable<void> flush_task() {
    co_await flush_ingest_bookkeeping(*bookkeeping_, *pool_, versions_, *clock_);
  }
  void flush() { run(flush_task()); }
  // The next notice, or nothing within 300 ms.
  std::optional<websocket::RunVersionChange> notice() {
    return run(
        [](BookkeepingTest* t) -> asio::awaitable<std::optional<websocket::RunVersionChange>> {
          // The outer result belongs to the deadline and the inner one to the receive. Both
          // failures become an empty answer, so a test cannot tell silence from a failed receive.
          auto got = co_await nolt::async::with_deadline(300ms, t->receiver_->recv());
          if (!got || !*got) co_return std::nullopt;
          co_return std::move(**got);
        }(this));
  }
  // The column text goes into the statement as it is, which lets callers pass whole expressions
  // such as the conversion of a timestamp to milliseconds.
  std::string run_value(const std::string& column, const std::string& run = "r") {
    return pg_.value("SELECT " + column + " FROM runs WHERE run_id = '" + run + "'");
  }
  std::string metric_type(const std::string& name, const std::string& run = "r") {
    return pg_.value("SELECT metric_type FROM run_metrics WHERE run_id = '" + run +
                     "' AND metric_name = '" + name + "'");
  }

  // Declared before the receiver, so it is destroyed after it.
  websocket::VersionSender versions_ = websocket::new_ws_push_channel();
  std::optional<websocket::VersionReceiver> receiver_;
};

TEST_F(BookkeepingTest, NothingPendingSendsNoStatementAndNoNotice) {
  flush();
  EXPECT_FALSE(notice());
  EXPECT_EQ(run_value("version"), "0");
}

TEST_F(BookkeepingTest, TwoBatchesOneFlushOneVersionAndTheMaxima) {
  commit({point("r", "loss", 5000), point("r", "system/cpu", 7000)}, 100000);
  // The loss time falls from 5000 to 3000 while the system time rises from 7000 to 9000. Expecting
  // 5000 and 9000 shows that each column keeps its own maximum, not the values of the latest
  // batch.
  commit({point("r", "loss", 3000), point("r", "system/cpu", 9000)}, 200000);
  flush();
  EXPECT_EQ(run_value("version"), "1");
  EXPECT_EQ(run_value("(extract(epoch FROM last_main_metric_at) * 1000)::bigint"), "5000");
  EXPECT_EQ(run_value("(extract(epoch FROM last_system_metric_at) * 1000)::bigint"), "9000");
  EXPECT_EQ(run_value("(extract(epoch FROM last_ingested_at) * 1000)::bigint"), "200000");
  EXPECT_EQ(metric_type("loss"), "NUMERIC");
  auto n = notice();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->run_versions, (std::vector<std::pair<std::string, std::uint64_t>>{{"r", 1}}));
  EXPECT_TRUE(n->project_versions.empty()) << "the run has no exit code";
  EXPECT_EQ(n->metrics_changed_runs, std::vector<std::string>{"r"});
  EXPECT_FALSE(notice()) << "one notice per flush";
  EXPECT_TRUE(bookkeeping_->empty());
  EXPECT_TRUE(bookkeeping_->series_cache()->last_run_write("r")) << "the run is marked written";
}

TEST_F(BookkeepingTest, SystemOnlyBatchKeepsTheMainTime) {
  commit({point("r", "loss", 5000)}, 1);
  flush();
  // This batch has a system time and no main time. The missing value must not overwrite the stored
  // 5000, yet the run still gets its second version.
  commit({point("r", "system/", 8000)}, 2);
  flush();
  EXPECT_EQ(run_value("(extract(epoch FROM last_main_metric_at) * 1000)::bigint"), "5000");
  EXPECT_EQ(run_value("version"), "2");
}

TEST_F(BookkeepingTest, FinishedRunBumpsItsProject) {
  pg_.psql("UPDATE runs SET exit_code = 0 WHERE run_id = 'r'");
  // Read after the exit code is set, so a version change caused by that update would not be
  // counted as the flush's.
  std::string before = pg_.value("SELECT version FROM projects WHERE project_id = 'p'");
  commit({point("r", "loss", 1)}, 1);
  flush();
  auto after = pg_.value("SELECT version FROM projects WHERE project_id = 'p'");
  EXPECT_EQ(std::stoll(after), std::stoll(before) + 1);
  auto n = notice();
  ASSERT_TRUE(n);
  ASSERT_EQ(n->project_versions.size(), 1u);
  EXPECT_EQ(n->project_versions[0].first, "p");
}

TEST_F(BookkeepingTest, TypesRiseAndLowerRanksAreSkipped) {
  commit({point("r", "m", 1, 'n')}, 1);
  flush();
  (void)notice();
  commit({point("r", "m", 2, 't')}, 2);
  flush();
  EXPECT_EQ(metric_type("m"), "TEXT_STREAM");
  auto raised = notice();
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->metrics_changed_runs, std::vector<std::string>{"r"});
  // Nothing is flushed after this commit: the lower type is dropped at the merge, because the
  // flush before it has recorded the identity with the higher type.
  commit({point("r", "m", 3, 'c')}, 3);
  EXPECT_TRUE(bookkeeping_->with_pending([](auto& p) { return p.metrics.empty(); }))
      << "a lower type of a registered identity is skipped";
}

TEST_F(BookkeepingTest, RegisteredHigherKeepsTheRowAndRecordsTheIdentity) {
  // The row is inserted behind the bookkeeping's back, so the commit below cannot know of the
  // higher type and leaves the numeric one pending. The flush has to find out from the table.
  pg_.psql(
      "INSERT INTO run_metrics (project_id, run_id, metric_name, metric_type) "
      "VALUES ('p', 'r', 'm', 'TEXT_STREAM')");
  commit({point("r", "m", 1, 'n')}, 1);
  flush();
  EXPECT_EQ(metric_type("m"), "TEXT_STREAM");
  auto n = notice();
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->metrics_changed_runs.empty()) << "no row changed";
  bookkeeping_->with_pending([](ingest::PendingBookkeeping& p) {
    // The identity must leave the pending metrics although no row changed; kept there, it would be
    // sent again with the next flush.
    EXPECT_TRUE(p.metrics.empty());
    EXPECT_EQ(p.registered.at(ingest::MetricIdentity{"p", "r", "m"}), 2);
  });
}

TEST_F(BookkeepingTest, RegistrationGoesInChunksOfTenThousand) {
  std::vector<MetricRow> rows;
  // One more than a chunk holds: the first flush registers 10000 and leaves one pending, and the
  // second writes that one. The run's touch goes with the first flush, so the version stays at 1.
  for (int i = 0; i < 10001; ++i) rows.push_back(point("r", "m" + std::to_string(i), 1));
  commit(std::move(rows), 1);
  flush();
  EXPECT_EQ(pg_.value("SELECT count(*) FROM run_metrics"), "10000");
  EXPECT_FALSE(bookkeeping_->empty());
  flush();
  EXPECT_EQ(pg_.value("SELECT count(*) FROM run_metrics"), "10001");
  EXPECT_EQ(run_value("version"), "1") << "the second flush had no touch";
}

TEST_F(BookkeepingTest, TrashedRunGetsNoVersionButItsMetricsRegister) {
  pg_.psql("UPDATE runs SET deleted_at = now() WHERE run_id = 'r'");
  // With the same type registered beforehand, the flush changes no metric row, and the trashed run
  // gets no version. Both are needed for the expectation that no notice is sent.
  pg_.psql(
      "INSERT INTO run_metrics (project_id, run_id, metric_name, metric_type) "
      "VALUES ('p', 'r', 'm', 'NUMERIC')");
  commit({point("r", "m", 1)}, 1);
  flush();
  EXPECT_EQ(run_value("version"), "0");
  EXPECT_TRUE(bookkeeping_->empty()) << "the touch is removed";
  EXPECT_FALSE(notice()) << "nothing changed";
}

TEST_F(BookkeepingTest, PendingCapDefersNewIdentities) {
  nolt::log::ScopedCapture capture;
  bookkeeping_->with_pending([](ingest::PendingBookkeeping& p) {
    // Fills the pending map directly up to its cap, so that the next new identity finds no room.
    for (size_t i = 0; i < ingest::kPendingMetricsCap; ++i) {
      p.metrics.emplace(ingest::MetricIdentity{"p", "r", "k" + std::to_string(i)},
                        ingest::MetricType::numeric);
    }
  });
  // k0 is already pending, so its type can still rise in a full map, whereas "new" would need
  // another entry. The warning therefore counts one deferred registration, not two.
  commit({point("r", "k0", 1, 't'), point("r", "new", 1)}, 1);
  bookkeeping_->with_pending([](ingest::PendingBookkeeping& p) {
    EXPECT_EQ(p.metrics.at(ingest::MetricIdentity{"p", "r", "k0"}),
              ingest::MetricType::text_stream);
    EXPECT_FALSE(p.metrics.contains(ingest::MetricIdentity{"p", "r", "new"}));
  });
  int warnings = 0;
  for (const auto& e : capture.events()) {
    if (e.message.starts_with("Deferred 1 metric registrations")) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

// A batch merged while the run update waits on a lock stays pending and is written again.
TEST_F(BookkeepingTest, MergeDuringTheWriteStaysPending) {
  commit({point("r", "loss", 1)}, 1);
  auto tx = run(pool_->begin());
  ASSERT_TRUE(tx);
  // UPDATE takes this table lock mode itself and it does not conflict with itself, so the flush is
  // not stopped here but at the row.
  ASSERT_TRUE(run(tx->query("LOCK TABLE runs IN ROW EXCLUSIVE MODE")));
  // Setting the name to itself changes no value but locks the row until the commit, which holds up
  // the flush's own update of the same run.
  ASSERT_TRUE(run(tx->query("UPDATE runs SET run_name = run_name WHERE run_id = 'r'")));
  // Spawned, because this thread has to merge the second batch and commit the transaction before
  // the flush can finish.
  auto flushing = runtime_->spawn(flush_task());
  std::this_thread::sleep_for(300ms);  // the run update now waits for the row lock
  commit({point("r", "loss", 2)}, 2);
  ASSERT_TRUE(run(tx->commit()));
  ASSERT_TRUE(runtime_->block_on(std::move(flushing).join()));
  // The flush in progress wrote only the touch it had started with; the later one brings version 2
  // and the time 2 with the next flush.
  EXPECT_EQ(run_value("version"), "1");
  EXPECT_FALSE(bookkeeping_->empty()) << "the merged touch was dropped";
  flush();
  EXPECT_EQ(run_value("version"), "2");
  EXPECT_EQ(run_value("(extract(epoch FROM last_main_metric_at) * 1000)::bigint"), "2");
}

TEST_F(BookkeepingTest, PendingIngestTimesOfRequestedRuns) {
  commit({point("r", "loss", 1)}, 42);
  std::vector<std::string> runs{"r", "other"};
  auto found = runs_with_pending_bookkeeping(*bookkeeping_, "p", runs);
  // The value is the ingest time 42, not the row's timestamp 1. A requested run with nothing
  // pending is left out of the map rather than given a zero.
  EXPECT_EQ(found, (std::map<std::string, std::int64_t>{{"r", 42}}));
  EXPECT_TRUE(runs_with_pending_bookkeeping(*bookkeeping_, "q", runs).empty());
}

}  // namespace
}  // namespace nolt_server
