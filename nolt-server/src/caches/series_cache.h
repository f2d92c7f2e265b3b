// The series cache: raw points of recently charted series, one entry per (project, run, metric)
// with all its tags, bounded by an estimated byte size (72 bytes a point plus 64) with
// least-recently-used eviction.
//
// An entry is fresh for 250 ms after it was stored or confirmed, unless a write of its run id was
// recorded after the read behind it started; then stale until refreshed. A stale entry is
// extended from an incremental read (every version inserted after its watermark), which is
// refused when the stored history changed under it (a value rewritten, a point removed, a point
// inserted inside a tag's cached range); the caller then reads in full. Every served series
// carries a version that stays the same while the series only grows by newer points, also across
// an eviction and a later identical re-read (the evicted-key memory).
//
// One mutex guards everything and is held only for map work: never across a wait, and not while
// an insertion hashes or an extension merges points. Served CachedSeries are immutable and
// shared, so readers keep theirs after it was replaced or evicted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/async/clock.h"
#include "common/core/error.h"
#include "common/core/metrics.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "nolt-server/src/run_key.h"

namespace nolt_server::caches {

struct SeriesKey {
  std::string project_id;
  std::string run_id;
  std::string metric_name;

  friend bool operator==(const SeriesKey&, const SeriesKey&) = default;
};

struct SeriesKeyHash {
  size_t operator()(const SeriesKey& k) const {
    std::hash<std::string_view> h;
    size_t seed = h(k.project_id);
    seed ^= h(k.run_id) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(k.metric_name) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

// How a series version came about.
enum class SeriesOrigin : uint8_t { miss = 0, rewrite = 1, late = 2 };

// What the chart lineage may rely on: the copy has only grown since `generation` was drawn, and
// holds every point inserted up to `watermark` (i64 min for an empty series).
struct SeriesLineage {
  bool known = true;
  uint64_t generation = 0;
  int64_t watermark = 0;
  uint8_t reason = 0;
};

struct CachedSeries {
  // Sorted by (tag bytes, step), one point per (tag, step), every one holding a value.
  std::vector<clickhouse::VersionedRawPoint> points;
  std::optional<int64_t> newest_inserted_ms;
  uint64_t version = 0;
  uint64_t digest = 0;  // wrapping sum of series_point_hash over points
  uint8_t origin = 0;   // SeriesOrigin

  SeriesLineage lineage() const;
};
using CachedSeriesPtr = std::shared_ptr<const CachedSeries>;

// The keyed (per process) hash of one point that the digest sums.
uint64_t series_point_hash(const clickhouse::VersionedRawPoint& p);

// The metrics of the cache and of the series lookup, every label value registered at
// construction so that each series exports 0 before its first use.
struct SeriesMetrics {
  explicit SeriesMetrics(nolt::metrics::Registry& r);
  nolt::metrics::Counter lookups_fresh, lookups_stale, lookups_miss;
  nolt::metrics::Counter shared_running, shared_retained, shared_published;
  nolt::metrics::Counter rewrites, oversized, evictions;
  nolt::metrics::Counter detached_ok, detached_timeout, detached_error;
  nolt::metrics::Gauge bytes, entries;
  nolt::metrics::Histogram refresh_wait;
};

struct SeriesTouch {
  enum class Kind { fresh, stale, miss };
  Kind kind = Kind::miss;
  CachedSeriesPtr series;    // fresh
  int64_t watermark_ms = 0;  // stale
  uint64_t generation = 0;   // stale
};

class SeriesCache {
 public:
  using Clock = nolt::async::Clock;
  using Instant = Clock::time_point;
  static constexpr uint64_t kPointBytes = 72;
  static constexpr uint64_t kEntryBytes = 64;
  static constexpr size_t kEvictedRecords = 4096;
  static constexpr size_t kWritePruneAbove = 1024;

  explicit SeriesCache(uint64_t cap_bytes,
                       std::shared_ptr<const Clock> clock = nolt::async::system_clock(),
                       nolt::metrics::Registry& metrics = nolt::metrics::registry());
  SeriesCache(const SeriesCache&) = delete;
  SeriesCache& operator=(const SeriesCache&) = delete;

  uint64_t cap_bytes() const { return cap_bytes_; }
  const Clock& clock() const { return *clock_; }
  SeriesMetrics& metrics() { return instruments_; }

  // Classifies the key and marks its entry used.
  SeriesTouch touch_series_entry(const SeriesKey& key);
  // Stores the points of a full read begun at filled_at; returns the series built, also when it
  // was too large to keep.
  CachedSeriesPtr insert_series_entry(const SeriesKey& key,
                                      std::vector<clickhouse::VersionedRawPoint> points,
                                      Instant filled_at, SeriesOrigin origin);
  // Extends the entry of `generation` with the rows of an incremental read begun at filled_at
  // (sorted by tag and step, several versions per point, NULL rows with is_value 0). Nothing when
  // the extension is refused or the entry is gone or was replaced.
  CachedSeriesPtr rewrite_series_entry(const SeriesKey& key,
                                       std::span<const clickhouse::VersionedRawPoint> delta,
                                       Instant filled_at, uint64_t generation);
  // A series from a full read, outside the cache (the cache switched off).
  static CachedSeriesPtr make_series_entry(std::vector<clickhouse::VersionedRawPoint> points,
                                           SeriesOrigin origin);

  // Stamps the run ids of `runs` with now: their entries' earlier reads are stale.
  void note_run_writes(std::span<const RunKey> runs);
  std::optional<Instant> last_run_write(std::string_view run_id) const;

  // Drops the runs' entries and evicted-key records; the number of entries removed.
  size_t invalidate_series_runs(std::span<const RunKey> runs);
  size_t invalidate_series_runs(const RunKey& run) { return invalidate_series_runs({&run, 1}); }

  uint64_t total_bytes() const;
  size_t entry_count() const;
  size_t evicted_count() const;
  size_t recent_write_count() const;

 private:
  struct Entry {
    int64_t watermark_ms = 0;
    uint64_t generation = 0;
    uint64_t byte_size = 0;
    CachedSeriesPtr series;
    Instant filled_at;
    Instant validated_at;
    Instant last_used_at;
  };
  struct Evicted {
    std::optional<int64_t> newest_inserted_ms;
    Instant evicted_at;
    uint64_t version = 0;
    uint64_t digest = 0;
    uint64_t point_count = 0;
    uint8_t origin = 0;
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  int64_t watermark_cap() const;
  void remove_entry_locked(std::unordered_map<SeriesKey, Entry, SeriesKeyHash>::iterator it);
  void evict_locked();

  const uint64_t cap_bytes_;
  std::shared_ptr<const Clock> clock_;
  SeriesMetrics instruments_;

  mutable std::mutex mutex_;
  std::unordered_map<SeriesKey, Entry, SeriesKeyHash> entries_;
  std::unordered_map<SeriesKey, Evicted, SeriesKeyHash> evicted_;
  std::unordered_map<std::string, Instant, StringHash, std::equal_to<>> recent_writes_;
  uint64_t total_bytes_ = 0;
  uint64_t next_generation_ = 0;
};

// Reads NOLT_SERIES_CACHE_MB (default 256) and returns an empty cache.
nolt::Result<std::shared_ptr<SeriesCache>> new_series_cache();

}  // namespace nolt_server::caches
