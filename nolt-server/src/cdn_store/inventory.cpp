/*
 * Measures the bucket by listing it and publishes the result as gauges. The periodic task calls
 * run_bucket_inventory, which folds the pages through sum_bucket_inventory; a failed listing is
 * recorded there and does not end the task, so the next tick tries again.
 */
#include "nolt-server/src/cdn_store/inventory.h"

#include <cmath>

#include "common/async/spawn.h"
#include "common/core/log.h"
#include "common/core/metrics.h"
#include "nolt-server/src/cdn_store/gcs_errors.h"

namespace nolt_server::cdn_store {

namespace {
constexpr const char* kInventoryTarget = "nolt_server::cdn_migrate";
}

asio::awaitable<nolt::Result<BucketTotals>> sum_bucket_inventory(const cdn_store::GcsStore& store) {
  BucketTotals totals;
  std::optional<std::string> token;
  do {
    NOLT_CO_LET(page, store.list_page(std::move(token)));
    for (uint64_t size : page.sizes) {
      ++totals.objects;
      totals.bytes += size;
    }
    // Refills the optional that was moved from above before the loop condition tests it; a page
    // without a token ends the listing.
    token = std::move(page.next_page_token);
  } while (token);
  co_return totals;
}

asio::awaitable<void> run_bucket_inventory(const cdn_store::GcsStore& store) {
  auto objects = nolt::metrics::registry().gauge("vadr2_cdn_gcs_objects");
  auto bytes = nolt::metrics::registry().gauge("vadr2_cdn_gcs_bytes");
  auto totals = co_await sum_bucket_inventory(store);
  if (!totals) {
    cdn_store::record_gcs_error(cdn_store::GcsErrorClass::read);
    NOLT_LOG(warn, kInventoryTarget, "CDN bucket inventory listing failed",
             {"error", totals.error().to_string()});
    // NaN replaces the previous totals, so a stale figure cannot pass for a current one.
    objects.set(std::nan(""));
    bytes.set(std::nan(""));
    co_return;
  }
  objects.set(static_cast<double>(totals->objects));
  bytes.set(static_cast<double>(totals->bytes));
}

asio::awaitable<void> cdn_bucket_inventory_task(std::shared_ptr<const cdn_store::GcsStore> store,
                                                std::shared_ptr<const nolt::async::Clock> clock,
                                                std::chrono::milliseconds period) {
  // Ticks keep to the first one's schedule; a listing longer than the period is followed at once.
  auto next = clock->now();
  for (;;) {
    co_await clock->sleep_until(next);
    co_await run_bucket_inventory(*store);
    // With a six-hour period, a 10-minute listing begun at 0:00 is followed at 6:00; one that took
    // 7 hours is followed at 7:00, and later ticks count from there.
    next += period;
    if (next < clock->now()) next = clock->now();
  }
}

void start_cdn_migrate(asio::any_io_executor executor,
                       std::shared_ptr<const cdn_store::GcsStore> store) {
  // Dropping the handle detaches the task.
  nolt::async::spawn(executor, cdn_bucket_inventory_task(std::move(store)));
}

}  // namespace nolt_server::cdn_store
