// What a series key's refresh lock guards: the detached refresh of the key, if one runs, and the
// latest result made or collected under the lock. Only the lock's holder touches it.
#pragma once

#include <expected>
#include <optional>

#include "common/async/spawn.h"
#include "nolt-server/src/caches/refresh_locks.h"
#include "nolt-server/src/caches/series_cache.h"
#include "nolt-server/src/validation.h"

namespace nolt_server::caches {

// A refresh's series and the instant the refresh began (S), which decides whether a later lookup
// may use it: not when a write of the run was recorded after S.
struct SeriesRefreshResult {
  CachedSeriesPtr series;
  SeriesCache::Instant started_at;
};
using SeriesRefreshOutcome = std::expected<SeriesRefreshResult, DetachedRefreshError>;

struct SeriesRefreshSlot {
  std::optional<nolt::async::JoinHandle<SeriesRefreshOutcome>> running;
  std::optional<SeriesRefreshResult> published;
};

using SeriesRefreshLocks = RefreshLocks<SeriesKey, SeriesRefreshSlot, SeriesKeyHash>;

}  // namespace nolt_server::caches
