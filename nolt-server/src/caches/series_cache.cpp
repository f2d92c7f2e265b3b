/*
 * Holds recently read series in memory and decides whether a copy can be served, extended by an
 * incremental read or must be replaced by a full one. A touch of a stale entry yields a watermark
 * and a generation; the caller reads from that watermark and hands the generation back to the
 * rewrite, which applies the rows only while that same entry is still in place. Full reads go
 * through the insert, which checks the summary left by an eviction so that a re-read of unchanged
 * history keeps its version. Versions name a history and come from a process-wide counter, while
 * generations name one stored entry and come from the cache.
 */
#include "nolt-server/src/caches/series_cache.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <random>
#include <set>
#include <utility>

#include "common/core/siphash.h"

namespace nolt_server::caches {

using clickhouse::VersionedRawPoint;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr auto kSeriesFreshFor = milliseconds(250);
constexpr auto kWriteMemory = seconds(3600);
// Watermarks stay at least this far behind the clock, so a row that shows up with an insertion
// time up to 15 s old is still covered by the next incremental read.
constexpr int64_t kSeriesWatermarkLagMs = 15000;
constexpr std::string_view kLookupsMetric = "vadr2_series_cache_lookups_total";
constexpr std::string_view kSharedRefreshMetric = "vadr2_series_refresh_shared_total";
constexpr std::string_view kDetachedRefreshMetric = "vadr2_series_refresh_detached_total";

// Shared by all caches of the process, so no two histories get the same number. Relaxed order is
// enough because only uniqueness matters, not what other memory a reader sees.
std::atomic<uint64_t> g_next_version{1};
uint64_t next_version() {
  return g_next_version.fetch_add(1, std::memory_order_relaxed);
}

struct HashKey {
  uint64_t k0, k1;
};
// The key is drawn once, on first use, and the language makes that initialization thread-safe. It
// differs between processes, so digests must not be stored or compared outside this one.
const HashKey& point_hash_key() {
  static const HashKey key = [] {
    std::random_device rd;
    auto word = [&] { return (static_cast<uint64_t>(rd()) << 32) | rd(); };
    return HashKey{word(), word()};
  }();
  return key;
}

// Ten points count as 10 * 72 + 64 = 784 bytes. A product that would overflow becomes the maximum
// instead, since a wrapped, small number would slip under the cap check.
uint64_t saturating_size(uint64_t points) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (points > (kMax - SeriesCache::kEntryBytes) / SeriesCache::kPointBytes) return kMax;
  return points * SeriesCache::kPointBytes + SeriesCache::kEntryBytes;
}

// (tag bytes, step) order.
bool point_less(const VersionedRawPoint& a, const VersionedRawPoint& b) {
  int c = a.tag.compare(b.tag);
  return c != 0 ? c < 0 : a.step < b.step;
}
bool same_point(const VersionedRawPoint& a, const VersionedRawPoint& b) {
  return a.step == b.step && a.tag == b.tag;
}
// Values are compared by their bits: a NaN equals the same NaN, which a float comparison would
// deny, making every reread of that point look like a rewrite. In return, 0.0 and -0.0 count as
// different.
bool same_value(const VersionedRawPoint& a, const VersionedRawPoint& b) {
  return std::bit_cast<uint32_t>(a.value) == std::bit_cast<uint32_t>(b.value) &&
         a.timestamp_ms == b.timestamp_ms;
}
// Two versions without a number agree whatever their other fields hold.
bool versions_agree(const VersionedRawPoint& a, const VersionedRawPoint& b) {
  return a.is_value == b.is_value && (!a.is_value || same_value(a, b));
}

// The first point at or after points[from] that is not below p. Rows come in point order, so
// each search gallops on from where the last one ended: the cost is the log of the distance
// walked, not of the series.
size_t lower_bound_from(std::span<const VersionedRawPoint> points, size_t from,
                        const VersionedRawPoint& p) {
  // Suppose the answer is index 5 and from is 0: hi goes 0, 1, 2, 4, 8 while lo follows to 5, and
  // the binary search then covers only [5, 8). Points before from are not looked at, so callers
  // must pass rows in ascending order.
  size_t lo = from;
  size_t hi = from;
  for (size_t step = 1; hi < points.size() && point_less(points[hi], p); step *= 2) {
    lo = hi + 1;
    hi = from + step;
  }
  // The last jump may have gone past the end.
  hi = std::min(hi, points.size());
  return static_cast<size_t>(std::lower_bound(points.begin() + static_cast<std::ptrdiff_t>(lo),
                                              points.begin() + static_cast<std::ptrdiff_t>(hi), p,
                                              point_less) -
                             points.begin());
}

// The largest cached step of `tag`, if the tag has points.
std::optional<int64_t> last_step_of_tag(std::span<const VersionedRawPoint> points,
                                        const std::string& tag) {
  // Tags up to and including the wanted one form a prefix, and its last point has the highest step
  // of the last tag in it. That tag may be a smaller one: with tags a and c, asking for b ends on
  // a, hence the comparison.
  auto it = std::partition_point(points.begin(), points.end(),
                                 [&](const VersionedRawPoint& p) { return p.tag <= tag; });
  if (it == points.begin() || std::prev(it)->tag != tag) return std::nullopt;
  return std::prev(it)->step;
}

// A linear scan over the whole map; an empty map gives end(), which callers must not dereference.
template <typename Map>
auto earliest(Map& map, auto Map::mapped_type::*field) {
  auto best = map.begin();
  for (auto it = map.begin(); it != map.end(); ++it) {
    if ((*it).second.*field < (*best).second.*field) best = it;
  }
  return best;
}

using RunSet = std::set<std::pair<std::string_view, std::string_view>>;
// The set holds views into the caller's run keys, so it must not outlive them.
RunSet run_set(std::span<const RunKey> runs) {
  RunSet set;
  for (const RunKey& r : runs) set.emplace(r.project_id, r.run_id);
  return set;
}
bool in_set(const RunSet& set, const SeriesKey& key) {
  return set.contains({std::string_view(key.project_id), std::string_view(key.run_id)});
}

}  // namespace

// The insertion time is hashed too, so a point written again with the same value still changes the
// digest of a full read.
uint64_t series_point_hash(const VersionedRawPoint& p) {
  const HashKey& key = point_hash_key();
  nolt::SipHash13 h(key.k0, key.k1);
  h.update(p.tag);
  h.update_u8(0xFF);
  h.update_u64(static_cast<uint64_t>(p.step));
  h.update_u64(static_cast<uint64_t>(p.timestamp_ms));
  h.update_u32(std::bit_cast<uint32_t>(p.value));
  h.update_u8(p.is_value);
  h.update_u64(static_cast<uint64_t>(p.inserted_ms));
  return h.finish();
}

// The watermark reported here is the newest insertion time among the points, without the 15 s lag
// that the entry's own watermark has.
SeriesLineage CachedSeries::lineage() const {
  return SeriesLineage{
      .known = true,
      .generation = version,
      .watermark = newest_inserted_ms.value_or(std::numeric_limits<int64_t>::min()),
      .reason = origin};
}

SeriesMetrics::SeriesMetrics(nolt::metrics::Registry& r)
    : lookups_fresh(r.counter(kLookupsMetric, {{"result", "fresh"}})),
      lookups_stale(r.counter(kLookupsMetric, {{"result", "stale"}})),
      lookups_miss(r.counter(kLookupsMetric, {{"result", "miss"}})),
      shared_running(r.counter(kSharedRefreshMetric, {{"source", "running"}})),
      shared_retained(r.counter(kSharedRefreshMetric, {{"source", "retained"}})),
      shared_published(r.counter(kSharedRefreshMetric, {{"source", "published"}})),
      rewrites(r.counter("vadr2_series_cache_rewrites_total")),
      oversized(r.counter("vadr2_series_cache_oversized_total")),
      evictions(r.counter("vadr2_series_cache_evictions_total")),
      detached_ok(r.counter(kDetachedRefreshMetric, {{"outcome", "ok"}})),
      detached_timeout(r.counter(kDetachedRefreshMetric, {{"outcome", "timeout"}})),
      detached_error(r.counter(kDetachedRefreshMetric, {{"outcome", "error"}})),
      bytes(r.gauge("vadr2_series_cache_bytes")),
      entries(r.gauge("vadr2_series_cache_entries")),
      refresh_wait(r.histogram("vadr2_series_refresh_wait_duration_seconds")) {}

SeriesCache::SeriesCache(uint64_t cap_bytes, std::shared_ptr<const Clock> clock,
                         nolt::metrics::Registry& metrics)
    : cap_bytes_(cap_bytes), clock_(std::move(clock)), instruments_(metrics) {}

// With the clock at 100000 ms the cap is 85000. A negative reading is treated as 0, which keeps
// the subtraction from underflowing.
int64_t SeriesCache::watermark_cap() const {
  int64_t now = clock_->epoch_ms();
  return now < 0 ? -kSeriesWatermarkLagMs : now - kSeriesWatermarkLagMs;
}

SeriesTouch SeriesCache::touch_series_entry(const SeriesKey& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  Entry& e = it->second;
  Instant now = clock_->now();
  // Stale entries are marked used as well, so one that is about to be refreshed does not become
  // the next eviction victim.
  e.last_used_at = now;
  bool stale = now - e.validated_at >= kSeriesFreshFor;
  // Write stamps are kept by run id alone, so a write also makes entries stale that share the id
  // under another project. The start of the read is what counts: a read begun at 100 and stored at
  // 160 is stale if a write was noted at 150, because it may have missed that write.
  if (!stale && !recent_writes_.empty()) {
    auto w = recent_writes_.find(std::string_view(key.run_id));
    stale = w != recent_writes_.end() && e.filled_at < w->second;
  }
  if (stale) {
    return {.kind = SeriesTouch::Kind::stale,
            .watermark_ms = e.watermark_ms,
            .generation = e.generation};
  }
  return {.kind = SeriesTouch::Kind::fresh, .series = e.series};
}

// Takes a new version on every call and leaves the cache's maps alone, so identical reads are not
// recognised as the same history here.
CachedSeriesPtr SeriesCache::make_series_entry(std::vector<VersionedRawPoint> points,
                                               SeriesOrigin origin) {
  auto series = std::make_shared<CachedSeries>();
  for (const auto& p : points) {
    series->digest += series_point_hash(p);
    if (!series->newest_inserted_ms || p.inserted_ms > *series->newest_inserted_ms) {
      series->newest_inserted_ms = p.inserted_ms;
    }
  }
  series->points = std::move(points);
  series->version = next_version();
  series->origin = static_cast<uint8_t>(origin);
  return series;
}

CachedSeriesPtr SeriesCache::insert_series_entry(const SeriesKey& key,
                                                 std::vector<VersionedRawPoint> points,
                                                 Instant filled_at, SeriesOrigin origin) {
  // The record is taken out under a short lock so that the hashing below can run without it. It
  // serves one insertion only; a later eviction writes a new one.
  std::optional<Evicted> record;
  {
    std::lock_guard lock(mutex_);
    if (auto it = evicted_.find(key); it != evicted_.end()) {
      record = it->second;
      evicted_.erase(it);
    }
  }

  auto series = std::make_shared<CachedSeries>();
  uint64_t old_count = 0, old_sum = 0;
  bool old_first = true;  // within each tag, no remembered point after a newer one
  const std::string* tag = nullptr;
  bool newer_seen = false;
  // An evicted empty series has no newest time. Its count and digest are both 0, as are old_count
  // and old_sum, so whatever is read now counts as growth and keeps the version.
  const bool remembered = record && record->newest_inserted_ms;
  const int64_t remembered_ms = remembered ? *record->newest_inserted_ms : 0;
  for (const auto& p : points) {
    uint64_t h = series_point_hash(p);
    series->digest += h;
    if (!series->newest_inserted_ms || p.inserted_ms > *series->newest_inserted_ms) {
      series->newest_inserted_ms = p.inserted_ms;
    }
    if (!remembered) continue;
    if (!tag || *tag != p.tag) {
      tag = &p.tag;
      newer_seen = false;
    }
    if (p.inserted_ms <= remembered_ms) {
      ++old_count;
      old_sum += h;
      if (newer_seen) old_first = false;
    } else {
      newer_seen = true;
    }
  }
  // The version survives if the points no newer than the remembered time are exactly the evicted
  // ones and new points only follow them within each tag. Say 3 points were remembered, the newest
  // inserted at 1000. A read with those 3 and two later steps inserted at 1200 keeps the version;
  // a fourth point inserted at 990 breaks the count, and a 1200 point at a step before an old one
  // clears old_first.
  bool extended =
      record && old_first && old_count == record->point_count && old_sum == record->digest;
  if (extended) {
    series->version = record->version;
    series->origin = record->origin;
  } else {
    series->version = next_version();
    series->origin = static_cast<uint8_t>(origin);
  }
  series->points = std::move(points);
  // A newest point at 99000 with the clock at 100000 gives 85000, so the next read covers the last
  // 15 s again. An empty series starts from 0 at most.
  int64_t watermark = std::min(series->newest_inserted_ms.value_or(0), watermark_cap());
  uint64_t size = saturating_size(series->points.size());

  std::lock_guard lock(mutex_);
  // While the lock was free, another caller may have stored and lost this key again, leaving a new
  // record that this insertion makes obsolete.
  evicted_.erase(key);
  // Removing first takes the old size off the total; assigning over the entry would leave it
  // counted.
  if (auto it = entries_.find(key); it != entries_.end()) remove_entry_locked(it);
  // Storing it would push out the other entries and still not fit. The previous entry is already
  // gone, so the eviction call is needed to bring the gauges up to date.
  if (size > cap_bytes_) {
    instruments_.oversized.increment();
    evict_locked();
    return series;
  }
  Instant now = clock_->now();
  total_bytes_ += size;  // the sum of sizes each at most cap_bytes_ stays below overflow
  // The new generation makes rewrites that were begun against the previous entry fail their check.
  entries_.insert_or_assign(key, Entry{.watermark_ms = watermark,
                                       .generation = next_generation_++,
                                       .byte_size = size,
                                       .series = series,
                                       .filled_at = filled_at,
                                       .validated_at = now,
                                       .last_used_at = now});
  evict_locked();
  return series;
}

CachedSeriesPtr SeriesCache::rewrite_series_entry(const SeriesKey& key,
                                                  std::span<const VersionedRawPoint> delta,
                                                  Instant filled_at, uint64_t generation) {
  CachedSeriesPtr old;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.generation != generation) return nullptr;
    Entry& e = it->second;
    // No rows means nothing changed since the watermark, so the same series is confirmed for
    // another freshness period. Confirmations can finish out of order, hence the maximum:
    // filled_at must not move back.
    if (delta.empty()) {
      e.filled_at = std::max(e.filled_at, filled_at);
      e.validated_at = clock_->now();
      return e.series;
    }
    old = e.series;
  }

  // The merge runs outside the lock; the entry is checked again before it is replaced.
  auto refuse = [&] {
    instruments_.rewrites.increment();
    return nullptr;
  };
  int64_t newest_read = std::numeric_limits<int64_t>::min();
  std::vector<const VersionedRawPoint*> reduced;
  bool conflict = false;
  // Reduces the rows to the newest version of each point, relying on versions of one point being
  // adjacent. Two differing versions with the same insertion time leave no way to tell which one
  // holds, unless a newer one follows: 1.0 and 2.0 both inserted at 100 conflict, and a version
  // inserted at 120 settles it. The flag is therefore judged only once the point's rows have
  // ended.
  for (const auto& row : delta) {
    // Dropped versions count too, since this records how far the read reached.
    newest_read = std::max(newest_read, row.inserted_ms);
    if (!reduced.empty() && same_point(*reduced.back(), row)) {
      const VersionedRawPoint& kept = *reduced.back();
      if (row.inserted_ms > kept.inserted_ms) {
        reduced.back() = &row;
        conflict = false;
      } else if (row.inserted_ms == kept.inserted_ms && !versions_agree(kept, row)) {
        conflict = true;
      }
      continue;
    }
    if (conflict) return refuse();
    reduced.push_back(&row);
  }
  if (conflict) return refuse();

  // Rows that repeat a cached point with its value add nothing; only the others are merged, so
  // a reread of points already held (the usual refresh) copies no points.
  std::span<const VersionedRawPoint> current = old->points;
  std::vector<const VersionedRawPoint*> rows;
  size_t at = 0;
  for (const VersionedRawPoint* row : reduced) {
    at = lower_bound_from(current, at, *row);
    auto it = current.begin() + static_cast<std::ptrdiff_t>(at);
    const VersionedRawPoint* cached = it != current.end() && same_point(*it, *row) ? &*it : nullptr;
    if (!row->is_value) {
      // The point's newest version no longer holds a number.
      if (cached && row->inserted_ms >= cached->inserted_ms) return refuse();
      // A version without a number that is older than the cached one is outdated, and one for an
      // uncached point has nothing to remove.
      continue;
    }
    if (cached) {
      if (!same_value(*cached, *row)) return refuse();
      continue;
    }
    // A tag may only grow at its end. With cached steps 10, 20 and 30, a row at step 40 is
    // accepted and one at 25 is refused; a tag not seen before has no last step and is accepted
    // whole.
    auto last_step = last_step_of_tag(current, row->tag);
    if (last_step && row->step <= *last_step) return refuse();
    rows.push_back(row);
  }

  // If no row is left to add, the old series stays in place and only the entry's times and
  // watermark advance.
  CachedSeriesPtr next = old;
  std::optional<int64_t> min_accepted, max_accepted;
  if (!rows.empty()) {
    auto grown = std::make_shared<CachedSeries>();
    grown->points.reserve(current.size() + rows.size());
    // As the digest is a plain sum, adding the hashes of the new rows gives the same result as
    // hashing the merged series again.
    grown->digest = old->digest;
    size_t i = 0;
    for (const VersionedRawPoint* row : rows) {
      // The current points before the row go over as one run.
      const size_t run_end = lower_bound_from(current, i, *row);
      grown->points.insert(grown->points.end(), current.begin() + static_cast<std::ptrdiff_t>(i),
                           current.begin() + static_cast<std::ptrdiff_t>(run_end));
      i = run_end;
      grown->points.push_back(*row);
      grown->digest += series_point_hash(*row);
      min_accepted = std::min(min_accepted.value_or(row->inserted_ms), row->inserted_ms);
      max_accepted = std::max(max_accepted.value_or(row->inserted_ms), row->inserted_ms);
    }
    grown->points.insert(grown->points.end(), current.begin() + i, current.end());
    grown->version = old->version;
    grown->origin = old->origin;
    grown->newest_inserted_ms = old->newest_inserted_ms;
    // A row inserted no later than the newest one already held means the old copy was incomplete
    // up to its reported watermark. With newest 1000 and rows inserted at 990 and 1100, the
    // minimum 990 forces a new version, although the row itself sits at the end of its tag.
    if (old->newest_inserted_ms && *old->newest_inserted_ms >= *min_accepted) {
      grown->version = next_version();
      grown->origin = static_cast<uint8_t>(SeriesOrigin::late);
    }
    grown->newest_inserted_ms =
        std::max(old->newest_inserted_ms.value_or(*max_accepted), *max_accepted);
    next = std::move(grown);
  }
  uint64_t size = saturating_size(next->points.size());

  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // An extension keeps the entry's generation, so the generation alone would not reveal another
  // rewrite that finished during the merge; the pointer comparison does. Replacing the series
  // anyway would lose the rows that rewrite added.
  if (it == entries_.end() || it->second.generation != generation || it->second.series != old) {
    return nullptr;
  }
  // The grown series no longer fits, so its entry is dropped, but the caller still gets the merged
  // result.
  if (size > cap_bytes_) {
    instruments_.oversized.increment();
    remove_entry_locked(it);
    evict_locked();
    return next;
  }
  Entry& e = it->second;
  // The watermark never moves back, and the lag cap keeps recent rows within reach of the next
  // read.
  e.watermark_ms = std::max(e.watermark_ms, std::min(newest_read, watermark_cap()));
  total_bytes_ = total_bytes_ - e.byte_size + size;
  e.byte_size = size;
  e.series = next;
  e.filled_at = std::max(e.filled_at, filled_at);
  e.validated_at = clock_->now();
  evict_locked();
  return next;
}

// Leaves the gauges alone, so callers finish with evict_locked(), which sets them. The minimum
// keeps the unsigned total from wrapping below zero.
void SeriesCache::remove_entry_locked(
    std::unordered_map<SeriesKey, Entry, SeriesKeyHash>::iterator it) {
  total_bytes_ -= std::min(total_bytes_, it->second.byte_size);
  entries_.erase(it);
}

// Also called when nothing needs to go, to refresh the gauges. Each victim leaves a summary
// without its points, from which a later insertion can recognise the same history.
void SeriesCache::evict_locked() {
  while (total_bytes_ > cap_bytes_ && !entries_.empty()) {
    auto victim = earliest(entries_, &Entry::last_used_at);
    const CachedSeries& s = *victim->second.series;
    evicted_.insert_or_assign(victim->first, Evicted{.newest_inserted_ms = s.newest_inserted_ms,
                                                     .evicted_at = clock_->now(),
                                                     .version = s.version,
                                                     .digest = s.digest,
                                                     .point_count = s.points.size(),
                                                     .origin = s.origin});
    if (evicted_.size() > kEvictedRecords) evicted_.erase(earliest(evicted_, &Evicted::evicted_at));
    remove_entry_locked(victim);
    instruments_.evictions.increment();
  }
  instruments_.bytes.set(static_cast<double>(total_bytes_));
  instruments_.entries.set(static_cast<double>(entries_.size()));
}

void SeriesCache::note_run_writes(std::span<const RunKey> runs) {
  std::lock_guard lock(mutex_);
  Instant now = clock_->now();
  // Pruning starts at 1024 runs and drops only stamps at least an hour old, so the map can grow
  // beyond that size under many recent writes. A dropped stamp hardly matters: an entry read
  // before it is stale by age, unless that read itself took about an hour.
  if (recent_writes_.size() >= kWritePruneAbove) {
    std::erase_if(recent_writes_, [&](const auto& w) { return now - w.second >= kWriteMemory; });
  }
  for (const RunKey& r : runs) recent_writes_.insert_or_assign(r.run_id, now);
}

// Empty when no write was noted or when its stamp has been pruned.
std::optional<SeriesCache::Instant> SeriesCache::last_run_write(std::string_view run_id) const {
  std::lock_guard lock(mutex_);
  auto it = recent_writes_.find(run_id);
  if (it == recent_writes_.end()) return std::nullopt;
  return it->second;
}

size_t SeriesCache::invalidate_series_runs(std::span<const RunKey> runs) {
  RunSet set = run_set(runs);
  std::lock_guard lock(mutex_);
  size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (in_set(set, it->first)) {
      // The iterator is advanced before the erase invalidates the element it pointed to.
      remove_entry_locked(it++);
      ++removed;
    } else {
      ++it;
    }
  }
  // Without this, a re-read of an invalidated run could take its old version back.
  std::erase_if(evicted_, [&](const auto& r) { return in_set(set, r.first); });
  evict_locked();
  return removed;
}

uint64_t SeriesCache::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}
size_t SeriesCache::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}
size_t SeriesCache::evicted_count() const {
  std::lock_guard lock(mutex_);
  return evicted_.size();
}
size_t SeriesCache::recent_write_count() const {
  std::lock_guard lock(mutex_);
  return recent_writes_.size();
}

}  // namespace nolt_server::caches
