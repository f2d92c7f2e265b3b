// What the read RPCs of the query service reach: the run locks, the PostgreSQL pool, the point
// store with its caches and the chart read admission. Built once at start-up.
#pragma once

#include <memory>

#include "clickhouse/store.h"
#include "common/core/status.h"
#include "lifecycle.h"
#include "pg/pool.h"

namespace nolt_server::query {
class ChartAdmission;
}

namespace nolt_server::query {

struct QueryStores {
  std::shared_ptr<LifecycleLocks> locks;
  // Not owned: the pool's last owner must be the start-up, whose end closes it on its own thread.
  std::weak_ptr<pg::Pool> pool;
  std::shared_ptr<clickhouse::ClickHouseStore> store;
  // QueryChart answers status 12 without it.
  std::shared_ptr<ChartAdmission> chart_admission;

  explicit operator bool() const { return locks && store; }
};

// The pool for one request, or UNAVAILABLE once the server has let it go.
inline nolt::StatusResult<std::shared_ptr<pg::Pool>> request_pool(const QueryStores& stores) {
  if (auto pool = stores.pool.lock()) return pool;
  return std::unexpected(
      nolt::Status(nolt::StatusCode::unavailable, "run lifecycle lookup failed: pool closed"));
}

}  // namespace nolt_server::query
