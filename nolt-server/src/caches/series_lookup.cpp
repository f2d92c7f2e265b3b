/*
 * Serves a series from the cache or refreshes it, with lookups of the same key sharing the work. A
 * fresh entry is returned without waiting; otherwise the lookup takes the key's lock and checks
 * again for a refresh left running, a refreshed entry or a published result, since an earlier
 * holder may have done the work. Only then does it fill, first by an incremental read if the entry
 * is stale and then by a full one if that is refused. The start time travels with each result, so
 * that one begun before the run's last recorded write is not shared.
 */
#include "nolt-server/src/caches/series_lookup.h"

#include <limits>
#include <utility>

#include "common/async/deadline.h"
#include "nolt-server/src/clickhouse/reads.h"

namespace nolt_server::caches {

using Kind = SeriesTouch::Kind;
using Store = std::shared_ptr<const clickhouse::ClickHouseStore>;

namespace {

// Incremental reads start this far below the watermark, so rows stamped close to it are read
// again; the rewrite skips those it already holds.
constexpr int64_t kSeriesRereadMs = 1000;

// Wraps the result so that a missed deadline (no FillDone) and a failed read (a FillDone holding
// an error) stay apart.
struct FillDone {
  nolt::Result<SeriesRefreshResult> result;
};

asio::awaitable<FillDone> fill_wrapped(Store store, SeriesKey key, SeriesTouch touch,
                                       SeriesCache::Instant started_at) {
  // Awaited before the braces: g++ 12 miscompiles a co_await inside a braced initializer.
  auto result =
      co_await fill_series(std::move(store), std::move(key), std::move(touch), started_at);
  co_return FillDone{std::move(result)};
}

// The body of a detached refresh. It owns the token and a handle of the key, dropped in that
// order's reverse once the fill has ended: first the handle, then the token.
asio::awaitable<SeriesRefreshOutcome> refresh_series_detached(Store store, SeriesKey key,
                                                              SeriesTouch touch,
                                                              SeriesCache::Instant started_at,
                                                              RefreshAdmissionToken token,
                                                              SeriesRefreshLocks::Handle handle) {
  // Parameters live until the coroutine frame is destroyed; moving both into optionals lets them
  // be released at a chosen point, before the result is returned.
  std::optional<RefreshAdmissionToken> held_token(std::move(token));
  std::optional<SeriesRefreshLocks::Handle> held_handle(std::move(handle));
  // The reference stays valid after the requester has gone, because this coroutine owns a share of
  // the store.
  SeriesCache& cache = *store->series_cache;
  SeriesMetrics& m = cache.metrics();
  auto done = co_await nolt::async::with_deadline(
      cache.clock(), kDetachedRefreshDeadline,
      fill_wrapped(store, std::move(key), std::move(touch), started_at));
  SeriesRefreshOutcome outcome;
  if (!done) {
    m.detached_timeout.increment();
    outcome = std::unexpected(DetachedRefreshError{DetachedRefreshError::Kind::timed_out});
  } else if (!done->result) {
    m.detached_error.increment();
    outcome = std::unexpected(
        DetachedRefreshError{DetachedRefreshError::Kind::failed, std::move(done->result).error()});
  } else {
    m.detached_ok.increment();
    outcome = std::move(*done->result);
  }
  held_handle.reset();
  held_token.reset();
  co_return outcome;
}

// Waits for the slot's detached refresh. A cancelled wait leaves `running` set for the next
// holder of the lock.
asio::awaitable<SeriesRefreshOutcome> await_running_refresh(SeriesRefreshSlot& slot) {
  auto joined = co_await slot.running->wait();
  // Cleared before the result is checked, so a refresh that ended without one is not joined a
  // second time.
  slot.running.reset();
  if (!joined) {
    co_return std::unexpected(
        DetachedRefreshError{DetachedRefreshError::Kind::ended_without_result});
  }
  co_return std::move(*joined);
}

}  // namespace

asio::awaitable<nolt::Result<SeriesRefreshResult>> fill_series(Store store, SeriesKey key,
                                                               SeriesTouch touch,
                                                               SeriesCache::Instant started_at) {
  SeriesCache& cache = *store->series_cache;
  // Taken before the read begins, so that a write noted while it runs makes the stored entry
  // stale.
  SeriesCache::Instant filled_at = cache.clock().now();
  SeriesOrigin origin = SeriesOrigin::miss;
  if (touch.kind == Kind::stale) {
    // A watermark of 85000 reads from 84000. Near the lowest integer the subtraction would
    // overflow, so the bound stays at the minimum.
    int64_t since = touch.watermark_ms < std::numeric_limits<int64_t>::min() + kSeriesRereadMs
                        ? std::numeric_limits<int64_t>::min()
                        : touch.watermark_ms - kSeriesRereadMs;
    NOLT_CO_LET(delta, clickhouse::fetch_versioned_points(store->client, key.project_id, key.run_id,
                                                          key.metric_name, since));
    if (auto series = cache.rewrite_series_entry(key, delta, filled_at, touch.generation)) {
      co_return SeriesRefreshResult{std::move(series), started_at};
    }
    origin = SeriesOrigin::rewrite;
  }
  // Reached on a miss or after a refused extension. filled_at is not renewed, which can only make
  // the entry look older than its read.
  NOLT_CO_LET(points, clickhouse::fetch_versioned_points(store->client, key.project_id, key.run_id,
                                                         key.metric_name, std::nullopt));
  CachedSeriesPtr series =
      store->series_cache_enabled
          ? cache.insert_series_entry(key, std::move(points), filled_at, origin)
          : SeriesCache::make_series_entry(std::move(points), origin);
  co_return SeriesRefreshResult{std::move(series), started_at};
}

asio::awaitable<std::expected<CachedSeriesPtr, DetachedRefreshError>> lookup_series(
    Store store, SeriesKey key, RefreshPermitLender& lender, RunReadHandle read_handle) {
  SeriesCache& cache = *store->series_cache;
  SeriesMetrics& m = cache.metrics();
  SeriesTouch touch = cache.touch_series_entry(key);
  if (touch.kind == Kind::fresh) {
    m.lookups_fresh.increment();
    co_return touch.series;
  }

  // Declared before the guard: leaving drops the guard, then the handle.
  SeriesRefreshLocks::Handle handle = store->series_refresh_locks->acquire(key);
  SeriesCache::Instant wait_start = cache.clock().now();
  SeriesRefreshLocks::Guard guard = co_await handle.lock();
  m.refresh_wait.record(std::chrono::duration<double>(cache.clock().now() - wait_start).count());
  SeriesRefreshSlot& slot = guard.slot();
  // A result begun before the run's latest recorded write may miss that write.
  auto usable = [&](SeriesCache::Instant started_at) {
    auto written = cache.last_run_write(key.run_id);
    return !written || started_at >= *written;
  };

  // Set here only when an earlier holder's wait was cancelled. Its result is taken over if usable;
  // otherwise the lookup goes on to a refresh of its own.
  if (slot.running) {
    NOLT_CO_LET(outcome, await_running_refresh(slot));
    if (usable(outcome.started_at)) {
      slot.published = outcome;
      m.lookups_fresh.increment();
      m.shared_running.increment();
      co_return outcome.series;
    }
  }

  // The first touch may be outdated after the wait: the entry can have been refreshed, replaced or
  // evicted, and a rewrite with the old generation would be refused.
  touch = cache.touch_series_entry(key);
  if (touch.kind == Kind::fresh) {
    m.lookups_fresh.increment();
    m.shared_retained.increment();
    co_return touch.series;
  }
  // Covers results the cache did not keep, such as a series above the size cap. A stale entry
  // skips this, since it can be extended incrementally.
  if (touch.kind == Kind::miss && slot.published && usable(slot.published->started_at)) {
    m.lookups_fresh.increment();
    m.shared_published.increment();
    co_return slot.published->series;
  }
  (touch.kind == Kind::stale ? m.lookups_stale : m.lookups_miss).increment();

  // Taken after the wait and before any read, so a write noted from here on disqualifies the
  // result for later holders.
  SeriesCache::Instant started_at = cache.clock().now();
  SeriesRefreshOutcome outcome;
  std::optional<nolt::async::Permit> permit = lender.lend_refresh_permit();
  if (permit) {
    RefreshAdmissionToken token{std::move(*permit), read_handle};
    auto executor = co_await asio::this_coro::executor;
    // The task goes into the slot before it is awaited, so if this caller is cancelled the next
    // holder finds it and can use its result.
    slot.running.emplace(
        nolt::async::spawn(executor, refresh_series_detached(store, key, touch, started_at,
                                                             std::move(token), handle.another())));
    outcome = co_await await_running_refresh(slot);
  } else {
    // Without a permit the read runs within the caller's own coroutine, without the detached
    // deadline, and leaves nothing in `running` for others to join.
    auto filled = co_await fill_series(store, key, touch, started_at);
    if (filled) {
      outcome = std::move(*filled);
    } else {
      outcome = std::unexpected(
          DetachedRefreshError{DetachedRefreshError::Kind::failed, std::move(filled).error()});
    }
  }
  // A failure is not published; an earlier published result stays in the slot.
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  slot.published = *outcome;
  co_return outcome->series;
}

}  // namespace nolt_server::caches
