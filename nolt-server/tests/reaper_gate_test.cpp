// The purge pass against concurrent holders: a run held by a writer past its share of the gate
// budget, a budget used up by the first wait (on a manual clock), a run restored while the pass
// waits for it, an insert held by the stand-in behind the submission gate, and a reaper that is
// not enabled.
#include <gtest/gtest.h>

#include <thread>

#include "common/core/log.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "nolt-server/src/ingest/admission.h"
#include "nolt-server/tests/standin_client.h"
#include "nolt-server/tests/support/reaper_stack.h"

namespace nolt_server::testing {
namespace {

// Runs purge passes over trashed runs while a shared run lock or an unfinished insert blocks one
// of the pass's gates, then compares the report, the run rows, the failure stages and the log. A
// run is busy for as long as the test keeps the guards it got from the lock helper. Tests that act
// in the middle of a pass spawn it, wait until its exclusive request is queued, make their change
// and only then join it.
class ReaperGate : public ReaperStack {
 protected:
  // True once an exclusive request waits on the run's lock (a shared try then fails).
  bool exclusive_queued(const RunKey& key) {
    auto probe = [](std::shared_ptr<lifecycle::LifecycleLocks> locks,
                    RunKey key) -> asio::awaitable<bool> {
      std::vector<RunKey> keys{std::move(key)};
      auto handles = co_await locks->resolve_run_locks(std::move(keys));
      // The test holds the lock only shared, so a shared try fails here because an exclusive
      // request is queued. A guard won by the try is a temporary and goes at the end of the
      // statement, so probing does not make the run busy.
      co_return !handles.front().second->try_lock_shared().has_value();
    };
    // Gives up after 2000 tries with 5 ms sleeps, at least 10 s, so a pass that never reaches the
    // lock fails the test instead of hanging it.
    for (int i = 0; i < 2000; ++i) {
      if (run(probe(locks_, key))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The lock lasts as long as the returned guards, so callers must keep the vector; clearing it
  // lets the waiting pass go on.
  std::vector<nolt::async::SharedGuard> hold_shared(RunKey key) {
    return run(locks_->lock_runs_shared({std::move(key)}));
  }
  std::string attempt_of(const std::string& run) {
    return pg_.value("SELECT purge_attempt_at IS NOT NULL FROM runs WHERE run_id = '" + run + "'");
  }
  std::string purging_of(const std::string& run) {
    return pg_.value("SELECT purging_at IS NOT NULL FROM runs WHERE run_id = '" + run + "'");
  }
  std::vector<nolt::log::Event> warnings(const nolt::log::ScopedCapture& c, std::string_view m) {
    std::vector<nolt::log::Event> out;
    for (auto& e : c.events()) {
      if (e.message == m) out.push_back(e);
    }
    return out;
  }
};

TEST_F(ReaperGate, BusyRunIsSkippedAndRecordedForALaterPass) {
  reaper_timings_.gate_budget = std::chrono::seconds(3);
  for (std::string r : {"a", "b", "c"}) trashed_run("q", r, 300);
  auto writer = hold_shared({"q", "b"});
  nolt::log::ScopedCapture capture;
  // Three runs fill a batch of three, and b is still there afterwards. Its recorded attempt keeps
  // it from being picked again as a fourth candidate.
  auto report = pass(3);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->candidates, 3u) << "the second batch finds nothing due";
  EXPECT_EQ(report->claimed, 2u);
  EXPECT_EQ(report->finalized, 2u);
  EXPECT_EQ(stage("run_gate"), 1u);
  auto busy = warnings(capture, "skipping busy expired run until a later purge pass");
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].field("project_id"), "q");
  EXPECT_EQ(busy[0].field("run_id"), "b");
  // Only the start is fixed because real time passes: a is locked at once, which leaves just under
  // 3 s for two runs, so b's even share is a little below 1.5 s.
  EXPECT_TRUE(busy[0].field("error")->starts_with("timed out after 1."));
  EXPECT_TRUE(busy[0].field("error")->ends_with("s while acquiring a run purge gate"));
  EXPECT_EQ(attempt_of("b"), "t");
  EXPECT_EQ(purging_of("b"), "f");
  EXPECT_EQ(pg_.value("SELECT count(*) FROM runs WHERE project_id = 'q'"), "1");
  EXPECT_EQ(
      registry_.histogram("vadr2_run_reaper_gate_wait_duration_seconds", {{"outcome", "timeout"}})
          .count(),
      1u);
  EXPECT_EQ(
      registry_.histogram("vadr2_run_reaper_gate_wait_duration_seconds", {{"outcome", "success"}})
          .count(),
      2u);
}

TEST_F(ReaperGate, BudgetEatenByTheFirstWaitDefersTheTailWithoutRecords) {
  auto clock = std::make_shared<nolt::async::ManualClock>();
  reaper_clock_ = clock;
  for (std::string r : {"a", "b", "c"}) trashed_run("q", r, 300);
  auto writer = hold_shared({"q", "a"});
  nolt::log::ScopedCapture capture;
  auto r = reaper();
  auto pending = runtime_->spawn(deletion::run_purge_pass(r, clock->now() + 1860s));
  // The clock may move only once the pass is waiting. An earlier jump would not count against the
  // budget, and as nothing moves the manual clock afterwards, the pass would wait for good.
  ASSERT_TRUE(exclusive_queued({"q", "a"}));
  // Three runs at 40 s each make 120 s, so this one jump ends the wait for a and leaves no time
  // for b and c.
  clock->advance(120s);
  auto report = runtime_->block_on(std::move(pending).join());
  ASSERT_TRUE(report && *report) << (report ? report->error().to_string() : "lost");
  EXPECT_EQ((*report)->candidates, 3u);
  EXPECT_EQ((*report)->claimed, 0u);
  EXPECT_EQ(stage("run_gate"), 1u);
  // The untouched tail counts as one failure, not one for each deferred run.
  EXPECT_EQ(stage("run_gate_budget"), 1u);
  auto busy = warnings(capture, "skipping busy expired run until a later purge pass");
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].field("error"), "timed out after 40s while acquiring a run purge gate");
  auto deferred = warnings(
      capture, "run purge gate phase exhausted its total budget; deferring the untouched tail");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0].field("deferred"), "2");
  EXPECT_EQ(attempt_of("a"), "t");
  EXPECT_EQ(attempt_of("b"), "f");
  EXPECT_EQ(attempt_of("c"), "f");
}

TEST_F(ReaperGate, RunRestoredWhileThePassWaitsIsLeftAlone) {
  trashed_run("q", "a", 300);
  auto writer = hold_shared({"q", "a"});
  int64_t version = global_version();
  auto r = reaper();
  auto pending = runtime_->spawn(deletion::run_purge_pass(r, r->clock->now() + 1860s));
  ASSERT_TRUE(exclusive_queued({"q", "a"}));
  // The run was picked while still in the Trash, so it counts as a candidate, but its row changes
  // before the pass gets the lock. The guard is released after this update; the other order would
  // let the pass claim the run first.
  pg_.psql("UPDATE runs SET deleted_at = NULL WHERE project_id = 'q' AND run_id = 'a'");
  writer.clear();
  auto report = runtime_->block_on(std::move(pending).join());
  ASSERT_TRUE(report && *report) << (report ? report->error().to_string() : "lost");
  EXPECT_EQ((*report)->candidates, 1u);
  EXPECT_EQ((*report)->claimed, 0u);
  EXPECT_EQ(attempt_of("a"), "f") << "the attempt statement leaves a restored run unchanged";
  EXPECT_EQ(purging_of("a"), "f");
  EXPECT_EQ(global_version(), version);
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(logged_statements(*standin_, "SYSTEM FLUSH"), 0u) << "no fence without a claim";
}

TEST_F(ReaperGate, HeldInsertKeepsTheSubmissionGateAndTheClaimsStay) {
  reaper_timings_.submission_gate = std::chrono::seconds(1);
  trashed_run("q", "a", 300);
  fault({{"match", "INSERT INTO vadr2.metrics"}, {"action", "hold"}, {"times", 1}});
  // A point of another run than the one being purged: the submission gate makes the pass wait for
  // this insert all the same.
  clickhouse::MetricRow row{.project_id = "p",
                            .run_id = "r",
                            .metric_name = "loss",
                            .tag = "",
                            .step = 1,
                            .timestamp_ms = 1000,
                            .value = 1.0f};
  auto insert = [](std::shared_ptr<pg::Pool> pool, std::shared_ptr<lifecycle::LifecycleLocks> locks,
                   std::shared_ptr<clickhouse::ClickHouseStore> store,
                   clickhouse::MetricRow row) -> asio::awaitable<bool> {
    std::vector<clickhouse::MetricRow> rows{std::move(row)};
    auto guards = co_await ingest::admit_batch(*nolt::async::system_clock(), std::nullopt, *pool,
                                               *locks, rows);
    if (!guards) co_return false;
    auto done = co_await clickhouse::insert_metric_points(store->client, rows, 30s, true);
    co_return done.has_value();
  };
  auto inserting = runtime_->spawn(insert(pool_, locks_, store_, row));
  // Waits up to 10 s for the held statement; without this the pass could take the gate before the
  // insert does.
  auto held = standin_->control("GET", "held?count=1&timeout_ms=10000");
  ASSERT_TRUE(held && held->find("\"reached\":true") != std::string::npos) << *held;

  auto report = pass();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().to_string(),
            "timed out after 1s while acquiring ClickHouse submission barrier");
  EXPECT_EQ(stage("submission_gate"), 1u);
  EXPECT_EQ(purging_of("a"), "t") << "the claim outlives the failed pass";
  EXPECT_EQ(registry_
                .histogram("vadr2_run_reaper_submission_gate_wait_duration_seconds",
                           {{"outcome", "timeout"}})
                .count(),
            1u);
  ASSERT_TRUE(standin_->control("POST", "release", "{}"));
  auto inserted = runtime_->block_on(std::move(inserting).join());
  EXPECT_TRUE(inserted && *inserted);

  // The hold applied once, and this pass takes up the run whose claim the failed one left behind.
  auto retried = pass();
  ASSERT_TRUE(retried) << retried.error().to_string();
  EXPECT_EQ(retried->finalized, 1u);
}

TEST_F(ReaperGate, NotEnabledTouchesNothing) {
  trashed_run("q", "a", 300);
  (void)standin_->control("DELETE", "log");
  // Changes a copy, so the reaper the fixture made keeps its own setting.
  auto r = std::make_shared<deletion::RunReaper>(*reaper());
  r->config.enabled = false;
  auto report = run(deletion::run_purge_pass(r, r->clock->now() + 1860s));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->candidates, 0u);
  EXPECT_EQ(purging_of("a"), "f");
  EXPECT_EQ(logged_statements(*standin_, "vadr2"), 0u);
}

}  // namespace
}  // namespace nolt_server::testing
