/*
 * A timer loop scans the live runs at each tick, classes them and compares the classes with those
 * of the last completed tick. Projects with a new or changed class get their version raised in one
 * statement, and the new versions are published. The remembered classes move forward only once
 * that has worked, and a failure sets a resync flag that widens the next bump. One coroutine owns
 * the watcher, so its state needs no lock.
 */
#include "nolt-server/src/query/status_watcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "common/core/log.h"
#include "nolt-server/src/pg/params.h"
#include "nolt-server/src/pg/rows.h"
#include "nolt-server/src/query/run_status.h"

namespace nolt_server::query {

namespace asio = boost::asio;
using nolt::Result;

namespace {

constexpr const char* kStatusWatcherTarget = "nolt_server::query";
// 60 s past the last threshold, so a silent run is seen in class 4 before it leaves the scan.
constexpr double kLiveWindowSeconds = 660.0;

// COALESCE picks the same time from which run_status_class takes its system age. A run silent for
// 610 s is thus still scanned and classed as presumed dead, and from 660 s on it is left out.
constexpr std::string_view kLiveRunFilter = R"(
FROM runs
WHERE exit_code IS NULL
AND deleted_at IS NULL
AND COALESCE(last_system_metric_at, last_main_metric_at, created_at)
> statement_timestamp() - make_interval(secs => $1::double precision))";
// An id without a project row returns nothing, so no version is published for it.
constexpr std::string_view kBumpProjects = R"(UPDATE projects SET version = version + 1
WHERE project_id = ANY($1)
RETURNING project_id, version)";

// The pool is held weakly, so the endless watcher does not keep it alive. Each call locks it for
// its own duration, and once the pool is gone the call returns an error that tick treats like any
// other failure.
class PgStatusWatcherStore final : public StatusWatcherStore {
 public:
  explicit PgStatusWatcherStore(std::weak_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

  asio::awaitable<Result<std::vector<pg::LiveRunRow>>> scan_live_runs() override {
    auto pool = pool_.lock();
    if (!pool) co_return std::unexpected(pg::pool_closed_error());
    // Built here, not at namespace scope: the projection is a global of another file.
    static const std::string scan = pg::kLiveRunColumns + std::string(kLiveRunFilter);
    NOLT_CO_LET(rows, pool->query(scan, pg::Params::of(kLiveWindowSeconds)));
    std::vector<pg::LiveRunRow> out;
    out.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      auto row = NOLT_CO_TRY(pg::read_live_run_row(rows[i]));
      out.push_back(std::move(row));
    }
    co_return out;
  }

  asio::awaitable<Result<ProjectVersions>> bump_projects(
      std::vector<std::string> project_ids) override {
    auto pool = pool_.lock();
    if (!pool) co_return std::unexpected(pg::pool_closed_error());
    NOLT_CO_LET(rows, pool->query(kBumpProjects, pg::Params::of(pg::text_array(project_ids))));
    ProjectVersions out;
    for (size_t i = 0; i < rows.size(); ++i) {
      auto id = NOLT_CO_TRY(rows[i].get<std::string>(0));
      auto version = NOLT_CO_TRY(rows[i].get<int64_t>(1));
      out.emplace_back(std::move(id), version);
    }
    co_return out;
  }

 private:
  std::weak_ptr<pg::Pool> pool_;
};

}  // namespace

std::vector<std::string> collect_project_ids(const std::set<std::string>& projects) {
  return {projects.begin(), projects.end()};
}

std::shared_ptr<StatusWatcherStore> pg_status_watcher_store(std::weak_ptr<pg::Pool> pool) {
  return std::make_shared<PgStatusWatcherStore>(std::move(pool));
}

RunStatusWatcher::RunStatusWatcher(std::shared_ptr<StatusWatcherStore> store,
                                   websocket::VersionSender versions)
    : store_(std::move(store)), versions_(std::move(versions)) {}

asio::awaitable<void> RunStatusWatcher::tick() {
  auto scanned = co_await store_->scan_live_runs();
  if (!scanned) {
    NOLT_LOG(warn, kStatusWatcherTarget,
             fmt::format("status watcher scan failed: {}", scanned.error().to_string()));
    // previous_ is left as it was, so the next good scan is compared with the last known classes.
    resync_ = true;
    co_return;
  }
  // Every row carries the same statement time.
  const int64_t now_ms = scanned->empty() ? 0 : scanned->front().server_now_ms;
  Classes current;
  current.reserve(scanned->size());
  std::set<std::string> changed;
  for (pg::LiveRunRow& row : *scanned) {
    // The class is taken before the ids are moved out of the row, and the project id is copied
    // into the set before the key moves into the map. A run that is no longer in the scan marks no
    // project by itself.
    int status = run_status_class(row.run, now_ms);
    RunKey key{std::move(row.run.project_id), std::move(row.run.run_id)};
    auto seen = previous_.find(key);
    if (seen == previous_.end() || seen->second != status) changed.insert(key.project_id);
    current.insert_or_assign(std::move(key), status);
  }
  // The first good scan is only a baseline. Without this step every run in it would look new, and
  // all their projects would be bumped at each server start.
  if (!initialized_) {
    previous_ = std::move(current);
    initialized_ = true;
    resync_ = false;
    co_return;
  }
  // After a failure the comparison alone is not enough, so the projects of both maps are bumped,
  // including those whose runs have since left the scan.
  if (resync_) {
    for (const auto& [key, _] : previous_) changed.insert(key.project_id);
    for (const auto& [key, _] : current) changed.insert(key.project_id);
  }
  if (changed.empty()) {
    previous_ = std::move(current);
    resync_ = false;
    co_return;
  }
  auto bumped = co_await store_->bump_projects(collect_project_ids(changed));
  // The old classes are kept. If a run went from running to stuck and the bump failed, the next
  // tick still finds the difference and tries again.
  if (!bumped) {
    NOLT_LOG(warn, kStatusWatcherTarget,
             fmt::format("status watcher project bump failed: {}", bumped.error().to_string()));
    resync_ = true;
    co_return;
  }
  websocket::RunVersionChange change;
  change.project_versions.reserve(bumped->size());
  for (auto& [project_id, version] : *bumped) {
    change.project_versions.emplace_back(std::move(project_id), static_cast<uint64_t>(version));
  }
  websocket::publish_version_change(versions_, std::move(change));
  previous_ = std::move(current);
  resync_ = false;
}

// The watcher and the timing are taken by value, so they live in the coroutine as long as the loop
// does. The first tick is due at once.
asio::awaitable<void> run_status_watcher(RunStatusWatcher watcher, StatusWatcherTiming timing) {
  const nolt::async::Clock& clock = *timing.clock;
  auto due = clock.now();
  for (;;) {
    co_await clock.sleep_until(due);
    co_await watcher.tick();
    due += timing.interval;
    if (auto now = clock.now(); due < now) {
      // Missed ticks are skipped, not made up, and the rhythm is kept by rounding up to a whole
      // number of intervals. With interval 10, due 20 and now 47, (27 + 9) / 10 gives 3 and due
      // becomes 50. The interval is the divisor and must be above zero.
      due += (now - due + timing.interval - nolt::async::Clock::duration(1)) / timing.interval *
             timing.interval;
    }
  }
}

void spawn_status_watcher(asio::any_io_executor executor, std::weak_ptr<pg::Pool> pool,
                          websocket::VersionSender versions, StatusWatcherTiming timing) {
  RunStatusWatcher watcher(pg_status_watcher_store(std::move(pool)), std::move(versions));
  // The loop has no end of its own and is detached, so nothing waits for it or receives a result.
  asio::co_spawn(asio::make_strand(executor),
                 run_status_watcher(std::move(watcher), std::move(timing)), asio::detached);
}

}  // namespace nolt_server::query
