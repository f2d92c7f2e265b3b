/*
 * Builds the configuration that the import streams share: reads and logs the three settings, then
 * moves the passed handles in and returns the whole as const. The clock, byte_cut and insert_io
 * keep the defaults of the struct, since no setting is read for them.
 */
#include "nolt-server/src/bulk_import/import_config.h"

#include "common/core/env.h"
#include "common/core/log.h"

namespace nolt_server::bulk_import {

std::shared_ptr<const ImportLaneConfig> load_import_config(
    asio::any_io_executor executor, std::shared_ptr<clickhouse::ClickHouseStore> store,
    std::shared_ptr<pg::Pool> pool, std::shared_ptr<lifecycle::LifecycleLocks> locks,
    local::ActivityTrackerRef tracker) {
  auto lane = std::make_shared<ImportLaneConfig>();
  lane->enabled = nolt::env::env_bool_lenient("NOLT_IMPORT_ENABLED", false);
  lane->cut_rows = nolt::env::env_u64_clamped("NOLT_IMPORT_CUT_ROWS", 250000, 10000, 1000000);
  lane->concurrency = nolt::env::env_u64_clamped("NOLT_IMPORT_CONCURRENCY", 2, 1, 8);
  NOLT_LOG(info, kTarget, "bulk import lane configured", {"enabled", lane->enabled},
           {"cut_rows", lane->cut_rows}, {"concurrency", lane->concurrency});
  // Sized from the clamped value, so there is at least one permit; with none, an insert could not
  // get its turn.
  lane->insert_permits = nolt::async::Semaphore::create(lane->concurrency);
  lane->store = std::move(store);
  lane->pool = std::move(pool);
  lane->locks = std::move(locks);
  lane->tracker = std::move(tracker);
  lane->executor = std::move(executor);
  return lane;
}

}  // namespace nolt_server::bulk_import
