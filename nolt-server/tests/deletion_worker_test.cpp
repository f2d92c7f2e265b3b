// The reaper's supervisor and worker on a ManualClock, with scripted backlog counts and passes:
// the observe-only cadence, a pass cut at its limit, halted and failed passes, a failing backlog
// query, and restarts after a panic and a cancellation. Metrics go to a private registry.
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "common/async/notify.h"
#include "common/async/tests/test_loop.h"
#include "common/core/log.h"
#include "common/testing/scoped_env.h"
#include "nolt-server/src/deletion/reaper.h"

namespace nolt_server::deletion {
namespace {

using namespace std::chrono_literals;
using nolt::testing::TestLoop;

// What the scripted work does at each call; the last entry repeats.
struct Script {
  // Must hold an entry before the work is called, because the work reads front() without a check.
  // An entry may also be an error, which stands for a failing query.
  std::deque<nolt::Result<pg::ReaperBacklog>> backlogs;
  std::deque<std::string> passes;  // "report", "halted", "error", "hang", "panic", "cancel"
  // Counted when a call starts, so a pass that hangs or throws is included.
  int backlog_calls = 0;
  int pass_calls = 0;
};

// Runs the real supervisor with scripted work in place of the backlog query and the purge pass.
// Tests fill script_, call start(), then move time with advance() and look at metrics, log events
// and resync messages.
class ReaperWorker : public ::testing::Test {
 protected:
  // Fill script_ first: the first backlog measurement happens before this returns. The pool,
  // store, locks and tracker can be null because the scripted work does not use them.
  void start(RunReaperConfig config) {
    auto shared = std::make_shared<const RunReaper>(RunReaper{.config = config,
                                                              .pool = nullptr,
                                                              .store = nullptr,
                                                              .locks = nullptr,
                                                              .versions = versions_,
                                                              .tracker = nullptr,
                                                              .clock = clock_,
                                                              .timings = {},
                                                              .metrics = &registry_});
    ReaperWork work;
    auto script = script_;
    // In a coroutine lambda the captures live in the closure, not in the coroutine frame. The
    // closure therefore has to stay alive while a call is suspended; it is moved into the
    // ReaperContext that the reaper shares.
    work.backlog = [script]() -> asio::awaitable<nolt::Result<pg::ReaperBacklog>> {
      ++script->backlog_calls;
      // Copied before the pop, which would destroy the entry. The size check keeps the last one in
      // place to be repeated.
      auto next = script->backlogs.front();
      if (script->backlogs.size() > 1) script->backlogs.pop_front();
      co_return next;
    };
    auto clock = clock_;
    // The deadline argument is unnamed and ignored, so a hanging pass does not stop by itself and
    // has to be cut from outside.
    work.pass =
        [script,
         clock](nolt::async::Clock::time_point) -> asio::awaitable<nolt::Result<PurgePassReport>> {
      ++script->pass_calls;
      std::string what = script->passes.front();
      if (script->passes.size() > 1) script->passes.pop_front();
      // 24h is far beyond the 1860s pass limit, so the limit ends this wait.
      if (what == "hang") co_await clock->sleep_for(24h);
      if (what == "panic") throw std::runtime_error("pass exploded");
      // operation_aborted is how asio reports a cancelled operation, so the supervisor sees a
      // cancellation and not an ordinary exception.
      if (what == "cancel") throw boost::system::system_error(asio::error::operation_aborted);
      if (what == "error") co_return nolt::fail("relation \"runs\" does not exist");
      // Reached by "report" and "halted", which differ in the halted flag alone.
      co_return PurgePassReport{.candidates = 3,
                                .claimed = 2,
                                .cache_entries_purged = 1,
                                .finalized = 2,
                                .halted = what == "halted"};
    };
    start_run_reaper(loop_.executor(),
                     std::make_shared<const ReaperContext>(ReaperContext{shared, std::move(work)}));
    // Runs the worker up to its first wait, so its timer is set before a test moves the clock.
    loop_.settle();
  }

  // Moves time in one jump and then runs what became due. A timer that is set during settle()
  // counts from the new time, so steps that follow one another need separate calls.
  void advance(Duration d) {
    clock_->advance(d);
    loop_.settle();
  }
  double gauge(std::string_view name, std::initializer_list<nolt::metrics::Label> l = {}) {
    return registry_.gauge(name, l).value();
  }
  std::uint64_t counter(std::string_view name, std::initializer_list<nolt::metrics::Label> l = {}) {
    return registry_.counter(name, l).value();
  }
  std::uint64_t failures(std::string_view stage) {
    return counter("vadr2_run_reaper_failures_total", {{"stage", stage}});
  }
  // Matches the whole message and keeps the order of logging. The capture is not emptied, so
  // counts cover the test from its beginning.
  std::vector<nolt::log::Event> events(std::string_view message) {
    std::vector<nolt::log::Event> out;
    for (auto& e : capture_.events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  // Resync messages received since the last call.
  std::size_t resyncs() { return std::exchange(*resyncs_, 0); }

  // Starts a background reader that counts resync messages. The lambda has no captures, so its
  // coroutine may outlive the local variable; the counter is held by its own shared pointer and
  // rx_ by reference.
  void SetUp() override {
    auto count = [](websocket::VersionReceiver& rx,
                    std::shared_ptr<std::size_t> n) -> asio::awaitable<void> {
      // This loop has no exit of its own; TearDown aborts it.
      for (;;) {
        auto got = co_await rx.recv();
        if (got && got->resync) ++*n;
      }
    };
    drain_.emplace(loop_.spawn(count(rx_, resyncs_)));
  }
  // Members are destroyed in reverse order, so rx_ goes before loop_. The reader has to be unwound
  // here, while the receiver it refers to still exists.
  void TearDown() override {
    drain_->abort();
    loop_.settle();
  }

  // Declared first and so destroyed last, which keeps the capture in place while the loop and the
  // worker are torn down.
  nolt::log::ScopedCapture capture_;
  // Before the loop: the loop's end destroys the suspended worker, whose alive guard still sets
  // its gauge.
  nolt::metrics::Registry registry_;
  TestLoop loop_;
  std::shared_ptr<nolt::async::ManualClock> clock_ = std::make_shared<nolt::async::ManualClock>();
  websocket::VersionSender versions_ = websocket::new_ws_push_channel();
  // Subscribed while the fixture is built, before a reaper can send anything.
  websocket::VersionReceiver rx_ = versions_.subscribe();
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<std::size_t> resyncs_ = std::make_shared<std::size_t>(0);
  std::optional<nolt::async::JoinHandle<void>> drain_;
};

TEST_F(ReaperWorker, ObserveOnlyMeasuresHourlyAndNeverPasses) {
  // Four runs in the backlog, the oldest ready for 12.5 seconds; the gauges below must show these
  // two values.
  script_->backlogs = {pg::ReaperBacklog{4, 12.5}};
  script_->passes = {"report"};
  // The default config has the reaper disabled, with an interval of 3600s and a batch size of 100.
  start(RunReaperConfig{});
  ASSERT_EQ(events("expired-run reaper configured").size(), 1u);
  auto configured = events("expired-run reaper configured")[0];
  EXPECT_EQ(configured.field("enabled"), "false");
  EXPECT_EQ(configured.field("interval_seconds"), "3600");
  EXPECT_EQ(configured.field("batch_size"), "100");
  EXPECT_EQ(events("expired-run reaper is observe-only; physical deletion is disabled").size(), 1u);
  // Each failure stage is expected to read zero from the start.
  for (auto stage : kFailureStages) EXPECT_EQ(failures(stage), 0u);
  EXPECT_EQ(gauge("vadr2_run_reaper_enabled"), 0);
  EXPECT_EQ(gauge("vadr2_deletion_worker_alive", {{"worker", "run_reaper"}}), 1);
  EXPECT_EQ(gauge("vadr2_run_reaper_backlog_runs"), 4);
  EXPECT_EQ(gauge("vadr2_run_reaper_oldest_ready_age_seconds"), 12.5);
  // The first measurement is taken at start and not after the first hour; 3599s and then 1s show
  // that the next one falls exactly on the hour.
  EXPECT_EQ(script_->backlog_calls, 1);
  advance(3599s);
  EXPECT_EQ(script_->backlog_calls, 1);
  advance(1s);
  EXPECT_EQ(script_->backlog_calls, 2);
  advance(3600s);
  EXPECT_EQ(script_->backlog_calls, 3);
  EXPECT_EQ(script_->pass_calls, 0);
  // Searches the rendered text, so it shows that no such series exists at all, which is stricter
  // than a count of zero.
  EXPECT_EQ(registry_.render().find("vadr2_run_reaper_passes_total"), std::string::npos);
}

TEST_F(ReaperWorker, PassCutAtItsLimitIsCountedAnnouncedAndRetriedNextCycle) {
  script_->backlogs = {pg::ReaperBacklog{1, 0}};
  script_->passes = {"hang", "report"};
  start(local_reaper_config());
  // The local config enables passes and waits 60s before the first. The backlog is measured at
  // start and again just before the pass, which makes two calls.
  advance(60s);
  EXPECT_EQ(script_->pass_calls, 1);
  EXPECT_EQ(script_->backlog_calls, 2);
  // The pass began at 60s and may take 1860s. At 1859s nothing has failed yet; one second later it
  // is cut, at 1920s on the clock.
  advance(1859s);
  EXPECT_EQ(failures("pass"), 0u);
  advance(1s);
  ASSERT_EQ(events("expired-run reaper pass failed; durable claims will retry").size(), 1u);
  EXPECT_EQ(events("expired-run reaper pass failed; durable claims will retry")[0].field("error"),
            "timed out after 1860s while draining the expired-run backlog");
  EXPECT_EQ(failures("pass"), 1u);
  EXPECT_EQ(counter("vadr2_run_reaper_passes_total", {{"outcome", "error"}}), 1u);
  // There has been one failed pass, so the sum is that pass's duration, measured on the manual
  // clock.
  EXPECT_EQ(
      registry_.histogram("vadr2_run_reaper_pass_duration_seconds", {{"outcome", "error"}}).sum(),
      1860.0);
  // A cut pass may have changed data before it stopped, so clients are told to resync.
  EXPECT_EQ(resyncs(), 1u);
  EXPECT_EQ(script_->backlog_calls, 3) << "measured after the pass";
  EXPECT_GT(gauge("vadr2_run_reaper_last_failure_unixtime_seconds"), 0);
  // A failure moves the failure time and must leave the success time alone.
  EXPECT_EQ(gauge("vadr2_run_reaper_last_success_unixtime_seconds"), 0);
  // The interval counts from the end of the cut pass, not from its start: 1920s + 3600s puts the
  // second pass at 5520s.
  advance(3599s);
  EXPECT_EQ(script_->pass_calls, 1);
  advance(1s);
  EXPECT_EQ(script_->pass_calls, 2);
  EXPECT_EQ(counter("vadr2_run_reaper_passes_total", {{"outcome", "success"}}), 1u);
  // The gauge is in seconds while the clock gives milliseconds, hence the division.
  EXPECT_DOUBLE_EQ(gauge("vadr2_run_reaper_last_success_unixtime_seconds"),
                   clock_->epoch_ms() / 1000.0);
  auto done = events("expired-run reaper pass complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("candidates"), "3");
  EXPECT_EQ(done[0].field("finalized"), "2");
  EXPECT_EQ(done[0].field("halted"), "false");
}

TEST_F(ReaperWorker, HaltedAndFailedPasses) {
  script_->backlogs = {pg::ReaperBacklog{1, 0}};
  script_->passes = {"halted", "error"};
  start(local_reaper_config());
  advance(60s);
  // Halting is an outcome of its own: it does not count as a success, so the success time stays 0,
  // yet the pass is logged as complete and is no failure.
  EXPECT_EQ(counter("vadr2_run_reaper_passes_total", {{"outcome", "halted"}}), 1u);
  EXPECT_EQ(gauge("vadr2_run_reaper_last_success_unixtime_seconds"), 0);
  EXPECT_EQ(events("expired-run reaper pass complete")[0].field("halted"), "true");
  EXPECT_EQ(resyncs(), 0u) << "a finished pass sends nothing";
  advance(3600s);
  auto failed = events("expired-run reaper pass failed; durable claims will retry");
  ASSERT_EQ(failed.size(), 1u);
  // An error inside the pass gets the phase name as a prefix, while a pass cut at its limit has
  // the name at the end of the timeout text.
  EXPECT_EQ(failed[0].field("error"),
            "draining the expired-run backlog: relation \"runs\" does not exist");
  // Still 1 after both passes, so the halted one added nothing.
  EXPECT_EQ(failures("pass"), 1u);
  EXPECT_EQ(resyncs(), 1u);
}

TEST_F(ReaperWorker, FailingBacklogKeepsTheGaugesAndThePassRuns) {
  // The first measurement succeeds and sets the gauges. The error is the last entry, so it answers
  // all later calls.
  script_->backlogs = {pg::ReaperBacklog{7, 3.0}, nolt::fail("connection refused")};
  script_->passes = {"report"};
  start(local_reaper_config());
  EXPECT_EQ(gauge("vadr2_run_reaper_backlog_runs"), 7);
  advance(60s);
  // The count before the pass is informative only: its failure does not hold the pass back.
  EXPECT_EQ(script_->pass_calls, 1);
  EXPECT_EQ(failures("backlog"), 2u) << "before and after the pass";
  auto warned = events("failed to measure expired-run backlog");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].field("error"), "measuring the expired-run backlog: connection refused");
  // The last known values stay. A drop to 0 would look like an empty backlog when the true size is
  // unknown.
  EXPECT_EQ(gauge("vadr2_run_reaper_backlog_runs"), 7);
  EXPECT_EQ(gauge("vadr2_run_reaper_oldest_ready_age_seconds"), 3.0);
}

TEST_F(ReaperWorker, PanicAndCancellationRestartTheWorkerAfterFiveSeconds) {
  script_->backlogs = {pg::ReaperBacklog{0, 0}};
  // One pass for each run of the worker: the first throws, the second is cancelled. The test ends
  // before the third would start.
  script_->passes = {"panic", "cancel", "hang"};
  start(local_reaper_config());
  advance(60s);
  // The pass throws at 60s, which ends the worker. It counts as not alive during the pause before
  // the restart.
  EXPECT_EQ(gauge("vadr2_deletion_worker_alive", {{"worker", "run_reaper"}}), 0);
  EXPECT_EQ(counter("vadr2_deletion_worker_restarts_total",
                    {{"worker", "run_reaper"}, {"reason", "panic"}}),
            1u);
  EXPECT_EQ(failures("worker"), 1u);
  auto failed = events("deletion worker failed; restarting");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("worker"), "run_reaper");
  EXPECT_EQ(failed[0].field("error"), "panicked: pass exploded");
  EXPECT_EQ(resyncs(), 1u);
  // Remembered here so that the check after the restart does not depend on how many measurements
  // came before the panic.
  int measured = script_->backlog_calls;
  // 4999ms plus 1ms pins the restart pause at exactly five seconds.
  advance(4999ms);
  EXPECT_EQ(gauge("vadr2_deletion_worker_alive", {{"worker", "run_reaper"}}), 0);
  advance(1ms);
  EXPECT_EQ(gauge("vadr2_deletion_worker_alive", {{"worker", "run_reaper"}}), 1);
  EXPECT_EQ(script_->backlog_calls, measured + 1) << "a fresh start measures at once";
  // A restarted worker goes through the 60s initial delay again and does not wait for the hourly
  // interval, so the second pass runs now.
  advance(60s);
  EXPECT_EQ(counter("vadr2_deletion_worker_restarts_total",
                    {{"worker", "run_reaper"}, {"reason", "cancelled"}}),
            1u);
  // A cancellation nobody asked for counts as a worker failure just like a panic; only the restart
  // reason and the error text differ.
  EXPECT_EQ(failures("worker"), 2u);
  EXPECT_EQ(events("deletion worker failed; restarting")[1].field("error"), "cancelled");
}

// The project batch purge's checks that come before any store is touched: the reaper has none.
TEST(ProjectBatchPurge, RefusalsAndTheReserveBeforeAnyStatement) {
  // Pool, store and locks are null below, so a call that got past the early checks would have
  // nothing to work with.
  TestLoop loop;
  auto clock = std::make_shared<nolt::async::ManualClock>();
  nolt::metrics::Registry registry;
  RunReaper reaper{.config = {},
                   .pool = nullptr,
                   .store = nullptr,
                   .locks = nullptr,
                   .versions = websocket::new_ws_push_channel(),
                   .tracker = nullptr,
                   .clock = clock,
                   .timings = {},
                   .metrics = &registry};
  // The last argument is an absolute time, so the time left is added to the clock's current time,
  // which does not move in this test.
  auto purge = [&](ProjectGroups groups, Duration left) {
    return loop.run(purge_project_batch(std::move(groups), reaper, 0, clock->now() + left));
  };
  // No groups at all is a finished batch, neither an error nor a halt.
  auto none = purge({}, 1800s);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->finalized, 0u);
  EXPECT_FALSE(none->halted);

  // The first group is valid and the second is empty, yet the whole batch is refused.
  auto empty = purge({{{"p", "a"}}, {}}, 1800s);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "project deletion batches cannot be empty");
  // One group holds runs of p and of q; a group must belong to a single project.
  auto mixed = purge({{{"p", "a"}, {"q", "b"}}}, 1800s);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().to_string(), "project deletion batch mixed project identities");

  // Opened just before the last call, so the single event counted below is from that call.
  nolt::log::ScopedCapture capture;
  // With 60s left instead of 1800s there is not enough time to begin, so the batch stops in good
  // order: a success with halted set. The deferred count is in runs, not groups: two of p and one
  // of q make 3.
  auto reserve = purge({{{"p", "a"}, {"p", "b"}}, {{"q", "c"}}}, 60s);
  ASSERT_TRUE(reserve) << reserve.error().to_string();
  EXPECT_TRUE(reserve->halted);
  EXPECT_EQ(reserve->finalized, 0u);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "stopping this purge batch with finalization headroom intact");
  EXPECT_EQ(events[0].field("deferred"), "3");
}

TEST(ReaperSettings, StrictReadersStopTheStart) {
  // enabled and batch_size are compared when error is null; in refused cases they are
  // placeholders. Accepted input may have a plus sign, "YES" in capitals, or blanks, which mean
  // the default of 100. The interval variable is refused even when set to an empty string, so its
  // presence alone is enough.
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* error;  // nullptr: accepted
    bool enabled;
    std::uint64_t batch_size;
  } cases[] = {
      {{}, nullptr, false, 100},
      {{{"NOLT_RUN_REAPER_BATCH_SIZE", "100"}}, nullptr, false, 100},
      {{{"NOLT_RUN_REAPER_BATCH_SIZE", "+7"}, {"NOLT_RUN_REAPER_ENABLED", "YES"}},
       nullptr,
       true,
       7},
      {{{"NOLT_RUN_REAPER_BATCH_SIZE", "  "}}, nullptr, false, 100},
      {{{"NOLT_RUN_REAPER_BATCH_SIZE", "0"}},
       R"(NOLT_RUN_REAPER_BATCH_SIZE must be between 1 and 100; got "0")",
       false,
       0},
      {{{"NOLT_RUN_REAPER_BATCH_SIZE", "101"}},
       R"(NOLT_RUN_REAPER_BATCH_SIZE must be between 1 and 100; got "101")",
       false,
       0},
      {{{"NOLT_RUN_REAPER_BATCH_SIZE", "-1"}},
       R"(NOLT_RUN_REAPER_BATCH_SIZE must be a non-negative integer; got "-1": invalid digit found in string)",
       false,
       0},
      {{{"NOLT_RUN_REAPER_ENABLED", "sometimes"}},
       R"(NOLT_RUN_REAPER_ENABLED must be true/false, 1/0, on/off, or yes/no; got "sometimes")",
       false,
       0},
      {{{"NOLT_RUN_REAPER_INTERVAL_SECONDS", ""}},
       "NOLT_RUN_REAPER_INTERVAL_SECONDS is not supported; the production cadence is fixed at one "
       "hour so health alerts and cleanup scheduling cannot diverge",
       false,
       0},
  };
  const char* names[] = {"NOLT_RUN_REAPER_ENABLED", "NOLT_RUN_REAPER_BATCH_SIZE",
                         "NOLT_RUN_REAPER_INTERVAL_SECONDS"};
  for (const auto& c : cases) {
    // Created anew in each round, so the changes of one case do not reach the next.
    nolt::testing::ScopedEnv env;
    // Clears all three names first, because a value from the surrounding environment would alter
    // the cases that leave a name out.
    for (auto n : names) env.unset(n);
    for (const auto& [k, v] : c.env) env.set(k, v);
    auto config = load_reaper_config();
    if (c.error) {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().to_string(), c.error);
      // A refused config has no value to read, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->enabled, c.enabled);
    EXPECT_EQ(config->batch_size, c.batch_size);
    // Settings read from the environment wait a full hour before the first pass, unlike the 60s of
    // the local config used above.
    EXPECT_EQ(config->initial_delay, 3600s);
    EXPECT_EQ(config->interval, 3600s);
  }
}

}  // namespace
}  // namespace nolt_server::deletion
