// The run status watcher against PostgreSQL, through a seam that can fail the next scan or bump:
// the baseline, new runs and class changes bumping their project once per tick, resync after a
// failed scan or bump, runs leaving the live set silently; and its ticks on a manual clock.
#include "nolt-server/src/query/status_watcher.h"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "common/core/log.h"
#include "nolt-server/tests/run_reads_support.h"

namespace nolt_server::query {

namespace asio = boost::asio;
namespace {

using namespace std::chrono_literals;
using testing::ago;

// The PostgreSQL store, with the next scan or bump made to fail on request.
class FaultyStore final : public StatusWatcherStore {
 public:
  explicit FaultyStore(std::shared_ptr<StatusWatcherStore> real) : real_(std::move(real)) {}

  boost::asio::awaitable<nolt::Result<std::vector<pg::LiveRunRow>>> scan_live_runs() override {
    ++scans;
    // The exchange clears the flag as it reads it, so one request fails exactly one call. The
    // failing call still counts as a scan but does not reach the real store.
    if (std::exchange(fail_scan, false)) co_return nolt::fail("connection refused");
    co_return co_await real_->scan_live_runs();
  }
  boost::asio::awaitable<nolt::Result<ProjectVersions>> bump_projects(
      std::vector<std::string> project_ids) override {
    // Recorded before the failure check, so a failed bump is logged too, and copied because the
    // ids are moved into the real store below.
    bumps.push_back(project_ids);
    if (std::exchange(fail_bump, false)) co_return nolt::fail("server closed the connection");
    co_return co_await real_->bump_projects(std::move(project_ids));
  }

  bool fail_scan = false;
  bool fail_bump = false;
  int scans = 0;
  std::vector<std::vector<std::string>> bumps;  // as asked, failed ones included

 private:
  std::shared_ptr<StatusWatcherStore> real_;
};

// Drives the watcher one tick at a time and gathers what it publishes. A test can look at both
// ends: the projects the store was asked to bump, and the changes subscribers received.
class StatusWatcherTest : public testing::RunReadsTest {
 protected:
  void SetUp() override {
    RunReadsTest::SetUp();
    // The fixture and the watcher share this store, which lets a test set a fault between two
    // ticks and read the recorded calls afterwards.
    store_ = std::make_shared<FaultyStore>(pg_status_watcher_store(shared_pool()));
    watcher_.emplace(store_, versions_);
    // The subscription is taken here, before any tick, so that the first published change already
    // has a receiver.
    asio::co_spawn(io_, collect(versions_.subscribe()), asio::detached);
  }

  // Runs for the whole test, suspended in recv() between ticks; only successfully received items
  // are kept.
  asio::awaitable<void> collect(websocket::VersionReceiver rx) {
    for (;;) {
      auto item = co_await rx.recv();
      if (item) published_.push_back(std::move(*item));
    }
  }
  void tick() {
    block_on(watcher_->tick());
    // An io_context that has stopped runs no handlers until it is restarted. poll() then runs what
    // is ready and returns, whereas run() would wait for the collector, which does not end.
    io_.restart();
    io_.poll();  // lets the collector take what was published
  }
  // Each project's version, for the projects named.
  std::map<std::string, std::string> versions(std::vector<std::string> ids) {
    std::map<std::string, std::string> out;
    for (const auto& id : ids) {
      // The version is read back as text, which is why the tests compare it with strings such as
      // "0".
      out[id] = value(fmt::format("SELECT version FROM projects WHERE project_id = '{}'", id));
    }
    return out;
  }
  using Pairs = std::vector<std::pair<std::string, uint64_t>>;

  websocket::VersionSender versions_ = websocket::new_ws_push_channel();
  std::shared_ptr<FaultyStore> store_;
  std::optional<RunStatusWatcher> watcher_;
  std::vector<websocket::RunVersionChange> published_;
};

// The ages lie on both sides of the live window: a run created 650 s ago is still live, one
// created 670 s ago is not. "main-only" is old but kept by a recent main metric. "old-system" has
// an equally recent main metric and is still left out, so a stale system metric outweighs it.
TEST_F(StatusWatcherTest, ScanSelectsTheLiveRuns) {
  seed({.run_id = "fresh", .ordinal = 1, .system = ago(3000)});
  seed({.run_id = "quiet", .ordinal = 2, .created = ago(650000)});
  seed({.run_id = "main-only", .ordinal = 3, .created = ago(9000000), .main = ago(1000)});
  seed({.run_id = "gone-silent", .ordinal = 4, .created = ago(670000)});
  seed({.run_id = "finished", .ordinal = 5, .exit_code = 0});
  seed({.run_id = "trashed", .ordinal = 6, .deleted = ago(1000)});
  seed({.run_id = "old-system", .ordinal = 7, .main = ago(1000), .system = ago(670000)});
  auto rows = block_on(pg_status_watcher_store(shared_pool())->scan_live_runs());
  ASSERT_TRUE(rows) << rows.error();
  std::set<std::string> live;
  for (const auto& row : *rows) live.insert(row.run.run_id);
  EXPECT_EQ(live, (std::set<std::string>{"fresh", "main-only", "quiet"}));
  ASSERT_FALSE(rows->empty());
  // All rows carry the same server time, so runs of one scan are classed against a single instant.
  EXPECT_EQ(rows->front().server_now_ms, rows->back().server_now_ms) << "one statement time";
}

// Ten runs are split over two projects by parity, so r2 and r4 both belong to "even". That shows
// two changes in one project collapsing into one bump, while "odd" and "idle" keep their versions.
TEST_F(StatusWatcherTest, BaselineThenNewRunsAndClassChanges) {
  for (int i = 1; i <= 10; ++i) {
    seed({.project_id = i % 2 ? "odd" : "even",
          .run_id = fmt::format("r{}", i),
          .ordinal = i,
          .system = ago(1000)});
  }
  seed({.project_id = "idle", .run_id = "i", .ordinal = 1});
  auto before = versions({"odd", "even", "idle"});
  // The first successful scan has nothing to be compared with, so it is only remembered; bumping
  // here would raise every live project at each start.
  tick();
  EXPECT_TRUE(store_->bumps.empty()) << "the first scan is the baseline";
  EXPECT_TRUE(published_.empty());
  tick();
  EXPECT_TRUE(store_->bumps.empty()) << "nothing changed";

  // A run that was not in the previous scan counts as a change of its project, just like a change
  // of class.
  seed({.project_id = "new", .run_id = "n", .ordinal = 1});
  // Two runs of one project change class in one tick: running to unresponsive.
  run("UPDATE runs SET last_system_metric_at = now() - INTERVAL '20 seconds'"
      " WHERE run_id IN ('r2', 'r4')");
  tick();
  ASSERT_EQ(store_->bumps.size(), 1u);
  EXPECT_EQ(store_->bumps[0], (std::vector<std::string>{"even", "new"})) << "in byte order";
  ASSERT_EQ(published_.size(), 1u);
  const websocket::RunVersionChange& change = published_[0];
  EXPECT_EQ(change.project_versions, (Pairs{{"even", 1}, {"new", 1}}))
      << "each project once, raised by one";
  // The remaining fields stay empty: the watcher reports project versions and nothing else.
  EXPECT_FALSE(change.global_version);
  EXPECT_TRUE(change.run_versions.empty());
  EXPECT_TRUE(change.metrics_changed_runs.empty());
  EXPECT_FALSE(change.resync);
  EXPECT_EQ(versions({"odd", "idle"}),
            (std::map<std::string, std::string>{{"odd", before["odd"]}, {"idle", before["idle"]}}));
}

// The next scan simply no longer returns these two runs. Only runs present in the new scan can
// cause a bump here, unlike in the resync after a failure.
TEST_F(StatusWatcherTest, LeavingTheLiveSetBumpsNothing) {
  seed({.run_id = "trashed", .ordinal = 1});
  seed({.run_id = "finished", .ordinal = 2});
  tick();
  run("UPDATE runs SET deleted_at = now() WHERE run_id = 'trashed'");
  run("UPDATE runs SET exit_code = 0 WHERE run_id = 'finished'");
  tick();
  EXPECT_TRUE(store_->bumps.empty());
  EXPECT_TRUE(published_.empty());
}

// After a failed scan the watcher cannot tell what it missed, so it bumps the projects of both
// live sets: a and b from before, a and c from now. Project a is included although nothing in it
// changed; "untouched" is in neither set because its only run has finished.
TEST_F(StatusWatcherTest, FailedScanThenSuccessBumpsPreviousAndNewLiveSets) {
  seed({.project_id = "a", .run_id = "a1", .ordinal = 1});
  seed({.project_id = "b", .run_id = "b1", .ordinal = 1});
  seed({.project_id = "untouched", .run_id = "u", .ordinal = 1, .exit_code = 0});
  tick();
  store_->fail_scan = true;
  {
    // The capture covers just the failing tick, so exactly one event is expected from it.
    nolt::log::ScopedCapture logs;
    tick();
    auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, nolt::log::Level::warn);
    EXPECT_EQ(events[0].target, "nolt_server::query");
    EXPECT_EQ(events[0].message, "status watcher scan failed: connection refused");
  }
  EXPECT_TRUE(store_->bumps.empty());
  // In an ordinary tick this would bump nothing; here b is still bumped through the previous live
  // set.
  run("UPDATE runs SET exit_code = 1 WHERE run_id = 'b1'");  // leaves the live set
  seed({.project_id = "c", .run_id = "c1", .ordinal = 1});
  tick();
  ASSERT_EQ(store_->bumps.size(), 1u);
  EXPECT_EQ(store_->bumps[0], (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].project_versions, (Pairs{{"a", 1}, {"b", 1}, {"c", 1}}));
  // The resync lasts for one successful tick. After it the watcher compares scans again and finds
  // no difference.
  tick();
  EXPECT_EQ(store_->bumps.size(), 1u) << "resync is over";
}

// The first tick fails and the second succeeds. With no earlier live set there is nothing to
// resync, so the run found by the second tick is taken as known, not as new.
TEST_F(StatusWatcherTest, FailedScansFromTheStartOnlyDelayTheBaseline) {
  seed({.run_id = "r", .ordinal = 1});
  store_->fail_scan = true;
  tick();
  tick();
  EXPECT_TRUE(store_->bumps.empty()) << "the first successful scan is still the baseline";
  EXPECT_TRUE(published_.empty());
}

// A failed bump must not lose the change that caused it. The first request names only a, for the
// new run a2; the retry names a and b, since a resync covers every project with a live run.
TEST_F(StatusWatcherTest, AfterAFailedBumpTheSameChangesAreFoundAgain) {
  seed({.project_id = "a", .run_id = "a1", .ordinal = 1});
  seed({.project_id = "b", .run_id = "b1", .ordinal = 1});
  tick();
  seed({.project_id = "a", .run_id = "a2", .ordinal = 2});
  store_->fail_bump = true;
  {
    nolt::log::ScopedCapture logs;
    tick();
    auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message,
              "status watcher project bump failed: server closed the connection");
  }
  // Nothing is published without new versions from the store, so subscribers do not hear of a bump
  // that failed.
  EXPECT_TRUE(published_.empty());
  EXPECT_EQ(value("SELECT version FROM projects WHERE project_id = 'a'"), "0");
  tick();
  ASSERT_EQ(store_->bumps.size(), 2u);
  EXPECT_EQ(store_->bumps[0], std::vector<std::string>{"a"});
  EXPECT_EQ(store_->bumps[1], (std::vector<std::string>{"a", "b"})) << "a again, and b by resync";
  ASSERT_EQ(published_.size(), 1u);
  // Project a was requested twice but ends at 1, because the first request never reached the
  // database.
  EXPECT_EQ(published_[0].project_versions, (Pairs{{"a", 1}, {"b", 1}}));
}

// Counts scans; the second one takes 12 s of the manual clock.
class SlowSecondScan final : public StatusWatcherStore {
 public:
  explicit SlowSecondScan(nolt::async::ManualClock& clock) : clock_(clock) {}
  boost::asio::awaitable<nolt::Result<std::vector<pg::LiveRunRow>>> scan_live_runs() override {
    // Moving the clock inside the scan makes the tick itself appear to take 12 s. Started at 5 s,
    // it ends at 17 s, past the ticks due at 10 s and 15 s.
    if (++scans == 2) clock_.advance(12s);
    co_return std::vector<pg::LiveRunRow>{};
  }
  boost::asio::awaitable<nolt::Result<ProjectVersions>> bump_projects(
      std::vector<std::string>) override {
    co_return ProjectVersions{};
  }
  int scans = 0;

 private:
  nolt::async::ManualClock& clock_;
};

// Ticks stay on multiples of the 5 s interval. After the slow one the next comes at 20 s, not at
// once to catch up and not at 22 s, five seconds after it ended; the one after that comes at 25 s.
TEST(StatusWatcherTicks, FirstAtOnceThenEveryIntervalSkippingMissedTicks) {
  asio::io_context io;
  auto clock = std::make_shared<nolt::async::ManualClock>();
  auto store = std::make_shared<SlowSecondScan>(*clock);
  asio::co_spawn(io,
                 run_status_watcher(RunStatusWatcher(store, websocket::new_ws_push_channel()),
                                    StatusWatcherTiming{5000ms, clock}),
                 asio::detached);
  // Advances the clock, runs whatever became ready and returns the scans so far. The clock moves
  // first so that poll() finds the timer already due.
  auto at = [&](std::chrono::milliseconds t) {
    clock->advance(t);
    io.restart();
    io.poll();
    return store->scans;
  };
  EXPECT_EQ(at(0ms), 1) << "the first tick fires at once";
  EXPECT_EQ(at(4999ms), 1);
  EXPECT_EQ(at(1ms), 2) << "t = 5 s; this tick ends at 17 s";
  EXPECT_EQ(at(2999ms), 2) << "t = 19.999 s: the ticks of 10 s and 15 s were skipped";
  EXPECT_EQ(at(1ms), 3) << "t = 20 s";
  EXPECT_EQ(at(5000ms), 4);
  io.stop();
}

}  // namespace
}  // namespace nolt_server::query
