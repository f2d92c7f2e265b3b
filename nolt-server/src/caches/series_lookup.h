// lookup_series: the current points of one series for the chart query, through the series cache.
//
// A fresh entry is served at once. Otherwise the lookup takes the key's refresh lock, so at most
// one refresh of a key runs at a time, and either uses what another caller produced meanwhile
// ("running", "retained", "published") or refreshes the series itself: incrementally when the
// entry is stale, in full when it is missing or the extension was refused. When the chart can
// lend an admission permit the refresh runs as a detached task (300 s deadline) that holds the
// permit, the run's read handle and a refresh-lock handle of the key until it ends, so it
// completes even when the chart gives up; a later lookup of the key collects its result.
// Without a permit the refresh runs in the caller's task and ends with it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/async/rw_lock.h"
#include "common/async/semaphore.h"
#include "nolt-server/src/caches/series_refresh_slot.h"
#include "nolt-server/src/clickhouse/store.h"
#include "nolt-server/src/validation.h"

namespace nolt_server::caches {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kDetachedRefreshDeadline{300};

// The run's shared lifecycle lock, shared by every series reader of one chart.
using RunReadHandle = std::shared_ptr<nolt::async::SharedGuard>;

// What the chart query lends its series refreshes. Never waits.
class RefreshPermitLender {
 public:
  virtual ~RefreshPermitLender() = default;
  // One chart admission permit for a detached refresh, or nothing when none can be spared.
  virtual std::optional<nolt::async::Permit> lend_refresh_permit() = 0;
};

// Held by a detached refresh until it ends: one admission permit and the run's read handle.
struct RefreshAdmissionToken {
  nolt::async::Permit permit;
  RunReadHandle read_handle;
};

asio::awaitable<std::expected<CachedSeriesPtr, DetachedRefreshError>> lookup_series(
    std::shared_ptr<const clickhouse::ClickHouseStore> store, SeriesKey key,
    RefreshPermitLender& lender, RunReadHandle read_handle);

// One refresh: incremental for a stale classification (falling back to a full read when the
// extension is refused), full for a miss. started_at travels unchanged into the result.
asio::awaitable<nolt::Result<SeriesRefreshResult>> fill_series(
    std::shared_ptr<const clickhouse::ClickHouseStore> store, SeriesKey key, SeriesTouch touch,
    SeriesCache::Instant started_at);

}  // namespace nolt_server::caches
