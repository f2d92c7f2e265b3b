// The bulk import lane's switch and sizing, read once at start-up with the lenient readers (an
// unparsable value warns and gives the default, an out-of-range one warns and is clamped):
// NOLT_IMPORT_ENABLED (off), NOLT_IMPORT_CUT_ROWS (250000, 10000..=1000000) and
// NOLT_IMPORT_CONCURRENCY (2, 1..=8, the insert permits every import stream shares). ImportRun
// and FinalizeImportRun read `enabled` too.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/async/clock.h"
#include "common/async/semaphore.h"
#include "nolt-server/src/clickhouse/store.h"
#include "nolt-server/src/lifecycle/lifecycle.h"
#include "nolt-server/src/local/activity.h"
#include "nolt-server/src/pg/pool.h"

namespace nolt_server::bulk_import {

namespace asio = boost::asio;

inline constexpr std::string_view kTarget = "nolt_server::import";
inline constexpr std::string_view kImportDisabled =
    "bulk import is disabled on this server (set NOLT_IMPORT_ENABLED=1)";

struct ImportLaneConfig {
  bool enabled = false;
  std::uint64_t cut_rows = 250000;
  std::uint64_t concurrency = 2;
  std::shared_ptr<nolt::async::Semaphore> insert_permits;
  std::shared_ptr<clickhouse::ClickHouseStore> store;
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<lifecycle::LifecycleLocks> locks;
  local::ActivityTrackerRef tracker;
  asio::any_io_executor executor;  // where the stream tasks run
  std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock();
  std::uint64_t byte_cut = 67108864;  // estimated bytes after which a stream inserts
  nolt::async::Clock::duration insert_io = std::chrono::seconds(120);
};

std::shared_ptr<const ImportLaneConfig> load_import_config(
    asio::any_io_executor executor, std::shared_ptr<clickhouse::ClickHouseStore> store,
    std::shared_ptr<pg::Pool> pool, std::shared_ptr<lifecycle::LifecycleLocks> locks,
    local::ActivityTrackerRef tracker);

}  // namespace nolt_server::bulk_import
