// What the read RPCs of the query service reach: the run locks, the PostgreSQL pool, the point
// store with its caches and the chart read admission. Built once at start-up.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/async/clock.h"
#include "common/core/status.h"
#include "nolt-server/src/clickhouse/store.h"
#include "nolt-server/src/ingest/ingest_bookkeeping.h"
#include "nolt-server/src/lifecycle/lifecycle.h"
#include "nolt-server/src/pg/pool.h"
#include "nolt-server/src/websocket/ws_push.h"
#include "proto/nolt.pb.h"

namespace nolt_server::query {
class ChartAdmission;
}

namespace nolt_server::query {

struct QueryStores {
  std::shared_ptr<lifecycle::LifecycleLocks> locks;
  // Not owned: the pool's last owner must be the start-up, whose end closes it on its own thread.
  std::weak_ptr<pg::Pool> pool;
  std::shared_ptr<clickhouse::ClickHouseStore> store;
  std::shared_ptr<ChartAdmission> chart_admission;
  // What the read deadlines are measured on.
  std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock();

  // The write side. Version changes of the run-lifecycle calls go out here.
  websocket::VersionSender versions = websocket::new_ws_push_channel();
  // The pending ingest times the writes fold in; none: nothing is pending.
  std::shared_ptr<ingest::IngestBookkeeping> bookkeeping;
  // ImportRun and FinalizeImportRun answer only while bulk import is on.
  bool import_enabled = false;
  // Hands a lifecycle notice to the watchdog notifier without waiting; empty: no watchdog.
  std::function<void(nolt::NotifyRunLifecycleRequest)> notify;

  explicit operator bool() const { return locks && store; }
};

// The pool for one request, or UNAVAILABLE once the server has let it go.
inline nolt::StatusResult<std::shared_ptr<pg::Pool>> request_pool(const QueryStores& stores) {
  if (auto pool = stores.pool.lock()) return pool;
  return std::unexpected(
      nolt::Status(nolt::StatusCode::unavailable, "run lifecycle lookup failed: pool closed"));
}

// The same for a method whose failures read "{method} failed: {}".
inline nolt::StatusResult<std::shared_ptr<pg::Pool>> request_pool(const QueryStores& stores,
                                                                  std::string_view method) {
  if (auto pool = stores.pool.lock()) return pool;
  return std::unexpected(
      nolt::Status::format(nolt::StatusCode::unavailable, "{} failed: pool closed", method));
}

}  // namespace nolt_server::query
