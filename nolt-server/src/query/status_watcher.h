// The run status watcher: a run's status class changes with time alone (no metric for 10 s, for
// 600 s), so this task scans the live runs every 5 s, bumps the version of every project whose
// runs changed class and publishes the new project versions on ws_push_channel. The first
// successful scan only records the baseline. A failed scan or bump sets resync: the next
// successful tick also bumps every project of the previous and the new live set. Runs that leave
// the live set (exit code, Trash, 660 s of silence) bump nothing by leaving.
//
//   spawn_status_watcher(executor, pool, versions);   // start-up; runs until the process ends
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/clock.h"
#include "common/core/error.h"
#include "nolt-server/src/pg/pool.h"
#include "nolt-server/src/pg/run_rows.h"
#include "nolt-server/src/run_key.h"
#include "nolt-server/src/websocket/ws_push.h"

namespace nolt_server::query {

// The project ids in ascending byte order, each once.
std::vector<std::string> collect_project_ids(const std::set<std::string>& projects);

// What a tick reads and writes; tests put a seam around the PostgreSQL one.
class StatusWatcherStore {
 public:
  using ProjectVersions = std::vector<std::pair<std::string, int64_t>>;
  virtual ~StatusWatcherStore() = default;
  // Every run without an exit code, not trashed, active within the last 660 s of the database
  // clock; each row carries the statement time.
  virtual boost::asio::awaitable<nolt::Result<std::vector<pg::LiveRunRow>>> scan_live_runs() = 0;
  // Raises each project's version by one; the new versions.
  virtual boost::asio::awaitable<nolt::Result<ProjectVersions>> bump_projects(
      std::vector<std::string> project_ids) = 0;
};

// The statements on the shared pool; fails with "pool closed" once the server let it go.
std::shared_ptr<StatusWatcherStore> pg_status_watcher_store(std::weak_ptr<pg::Pool> pool);

// One tick at a time; its state is its own.
class RunStatusWatcher {
 public:
  RunStatusWatcher(std::shared_ptr<StatusWatcherStore> store, websocket::VersionSender versions);
  boost::asio::awaitable<void> tick();

 private:
  using Classes = std::unordered_map<RunKey, int, RunKeyHash>;

  std::shared_ptr<StatusWatcherStore> store_;
  websocket::VersionSender versions_;
  Classes previous_;
  bool initialized_ = false;
  bool resync_ = false;
};

struct StatusWatcherTiming {
  std::chrono::milliseconds interval{5000};
  std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock();
};

// Ticks at once, then every interval; a tick that overruns skips the ticks it missed. Never ends.
boost::asio::awaitable<void> run_status_watcher(RunStatusWatcher watcher,
                                                StatusWatcherTiming timing);

// Starts run_status_watcher detached on its own strand and returns at once.
void spawn_status_watcher(boost::asio::any_io_executor executor, std::weak_ptr<pg::Pool> pool,
                          websocket::VersionSender versions, StatusWatcherTiming timing = {});

}  // namespace nolt_server::query
