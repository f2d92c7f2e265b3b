// The bucket inventory: every six hours (the first at once) the whole bucket is listed and
// vadr2_cdn_gcs_objects and vadr2_cdn_gcs_bytes are set to its object count and byte total; a
// failed listing sets both to NaN and counts a read error. Runs for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/async/clock.h"
#include "nolt-server/src/cdn_store/gcs.h"

namespace nolt_server::cdn_store {

namespace asio = boost::asio;

struct BucketTotals {
  uint64_t objects = 0;
  uint64_t bytes = 0;  // wraps at 2^64
};

// Folds the whole listing, page by page; the first error ends it.
asio::awaitable<nolt::Result<BucketTotals>> sum_bucket_inventory(const cdn_store::GcsStore& store);

// One listing and the gauges it sets.
asio::awaitable<void> run_bucket_inventory(const cdn_store::GcsStore& store);

asio::awaitable<void> cdn_bucket_inventory_task(
    std::shared_ptr<const cdn_store::GcsStore> store,
    std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock(),
    std::chrono::milliseconds period = std::chrono::hours(6));

// Spawns the task on `executor` and returns at once; the task is never awaited.
void start_cdn_migrate(asio::any_io_executor executor,
                       std::shared_ptr<const cdn_store::GcsStore> store);

}  // namespace nolt_server::cdn_store
