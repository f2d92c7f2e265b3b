// What the read RPCs of the query service reach: the run locks, the PostgreSQL pool and the
// point store with its caches. Built once at start-up.
#pragma once

#include <memory>

#include "clickhouse/store.h"
#include "lifecycle.h"
#include "pg/pool.h"

namespace nolt_server::query {

struct QueryStores {
  std::shared_ptr<LifecycleLocks> locks;
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<clickhouse::ClickHouseStore> store;

  explicit operator bool() const { return locks && pool && store; }
};

}  // namespace nolt_server::query
