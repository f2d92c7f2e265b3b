/*
 * Keeps built line indexes in a map guarded by one mutex. A fresh lookup hands out the shared
 * index; a stale one gives only a generation and a read start, which the caller passes on through
 * its incremental read to extend_text_index. A miss, or a null answer from that extension, leaves
 * a full read and store_text_index. New rows go through build_text_index, then insert_locked,
 * which replaces the entry and evicts others. The _locked methods need mutex_ held by their
 * caller. A stored index is const and shared, so readers may keep using it after its entry is
 * gone.
 */
#include "nolt-server/src/caches/text_index_cache.h"

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>
#include <utility>

namespace nolt_server::caches {

using clickhouse::TextIndexRow;

namespace {

constexpr auto kTextIndexFreshFor = std::chrono::milliseconds(250);
constexpr int64_t kTextIndexWatermarkLagMs = 15000;
constexpr int64_t kTextIndexRereadMs = 1000;
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Sizes and line numbers stick at the maximum instead of wrapping, so an overflow can't make a
// huge entry look small or line numbers run backwards.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}
uint64_t sat_mul(uint64_t a, uint64_t b) {
  return b != 0 && a > kMaxU64 / b ? kMaxU64 : a * b;
}

// The tie holds references into the row, so the result must not outlive it or be used after the
// row is moved.
auto identity(const TextIndexRow& r) {
  return std::tie(r.step, r.metric_name, r.tag);
}

// Node stands in for one map node: the key, eight words for the bookkeeping and the index header.
// Heap memory is added by capacity, not size, because capacity is what is really allocated.
uint64_t entry_size(const TextIndexKey& key, const TextIndex& index) {
  struct Node {
    TextIndexKey key;
    uint64_t entry[8];
    TextIndex index;
  };
  uint64_t size = sizeof(Node);
  size = sat_add(size, key.project_id.capacity());
  size = sat_add(size, key.run_id.capacity());
  size = sat_add(size, sat_mul(key.metric_names.capacity(), sizeof(std::string)));
  for (const auto& n : key.metric_names) size = sat_add(size, n.capacity());
  size = sat_add(size, sat_mul(index.records.capacity(), sizeof(TextIndexRecord)));
  for (const auto& r : index.records) {
    size = sat_add(size, r.metric_name.capacity());
    size = sat_add(size, r.tag.capacity());
  }
  return size;
}

void count_lookup(nolt::metrics::Registry& metrics, std::string_view result) {
  metrics.counter("vadr2_text_index_cache_lookups_total", {{"result", result}}).increment();
}

}  // namespace

TextIndexPtr build_text_index(std::vector<TextIndexRow> rows, int64_t previous_watermark_ms,
                              int64_t wall_epoch_ms) {
  // inserted_ms is the last sort key, so the versions of one point end up adjacent with the newest
  // last. Stability keeps input order among equal times, which extend_text_index relies on when it
  // puts the new rows after the old ones.
  std::stable_sort(rows.begin(), rows.end(), [](const TextIndexRow& a, const TextIndexRow& b) {
    return std::tie(a.step, a.metric_name, a.tag, a.inserted_ms) <
           std::tie(b.step, b.metric_name, b.tag, b.inserted_ms);
  });
  // The newest version of each point replaces the earlier ones (equal inserted_ms: the later row).
  size_t kept = 0;
  // Compacts in place: rows[0..kept) holds one row per point seen so far. Versions inserted at 10,
  // 20 and 30 overwrite the same slot in turn, and the one from 30 stays.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (kept > 0 && identity(rows[kept - 1]) == identity(rows[i])) {
      rows[kept - 1] = std::move(rows[i]);
    } else {
      // The test avoids moving a row onto itself, which could empty its strings.
      if (kept != i) rows[kept] = std::move(rows[i]);
      ++kept;
    }
  }
  rows.resize(kept);
  // Taken before the text filter, so points whose newest version is not text also advance the
  // watermark.
  int64_t newest = 0;
  size_t texts = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    newest = i == 0 ? rows[i].inserted_ms : std::max(newest, rows[i].inserted_ms);
    texts += rows[i].is_text != 0;
  }

  auto index = std::make_shared<TextIndex>();
  index->records.reserve(texts);  // exactly: the size estimate reads the capacity
  uint64_t line = 0;
  const TextIndexRow* last_non_empty = nullptr;
  for (auto& r : rows) {
    if (!r.is_text) continue;
    uint64_t end = sat_add(line, r.separator_count);
    index->records.push_back(TextIndexRecord{.metric_name = std::move(r.metric_name),
                                             .tag = std::move(r.tag),
                                             .step = r.step,
                                             .separator_count = r.separator_count,
                                             .normalized_bytes = r.normalized_bytes,
                                             .inserted_ms = r.inserted_ms,
                                             .line_start = line,
                                             .line_end = end,
                                             .non_empty = r.non_empty != 0,
                                             .ends_with_newline = r.ends_with_newline != 0});
    // The strings of r were moved out above; only its plain flags are read through this pointer
    // later.
    if (r.non_empty) last_non_empty = &r;
    line = end;
  }
  index->total_lines = line;
  // Separators count finished lines; an unfinished last line adds one. "a\nb" followed by "c"
  // joins to "a\nbc": one separator, two lines. Empty texts at the end change nothing, so the last
  // non-empty one decides.
  if (last_non_empty && !last_non_empty->ends_with_newline) {
    index->total_lines = sat_add(index->total_lines, 1);
  }
  index->first_step = index->records.empty() ? 0 : index->records.front().step;
  // The watermark stays 15 s behind the wall clock, so rows that become visible late with a
  // slightly older inserted_ms are still read next time. At wall time 100000 with a newest row of
  // 99000 it is 85000. The negative branch keeps the subtraction from overflowing.
  int64_t cap =
      wall_epoch_ms < 0 ? -kTextIndexWatermarkLagMs : wall_epoch_ms - kTextIndexWatermarkLagMs;
  index->watermark_ms = std::min(cap, std::max(previous_watermark_ms, newest));
  return index;
}

std::span<const TextIndexRecord> text_index_window(const TextIndex& index, uint64_t line_offset,
                                                   uint32_t line_limit) {
  if (line_offset >= index.total_lines) return {};
  uint64_t end = std::min(sat_add(line_offset, line_limit), index.total_lines);
  const auto& rs = index.records;
  // Both searches rely on line_start and line_end never decreasing along the records, which the
  // running sum in build_text_index ensures. last is one past the final record starting before
  // end.
  size_t last = std::partition_point(rs.begin(), rs.end(),
                                     [&](const TextIndexRecord& r) { return r.line_start < end; }) -
                rs.begin();
  size_t first =
      std::partition_point(rs.begin(), rs.end(),
                           [&](const TextIndexRecord& r) { return r.line_end < line_offset; }) -
      rs.begin();
  // A point ending exactly on line_offset with nothing on it (empty, or its separator ends the
  // previous line) puts no character on that line.
  while (first < last && rs[first].line_end == line_offset &&
         (!rs[first].non_empty || rs[first].ends_with_newline)) {
    ++first;
  }
  if (first >= last) return {};
  return std::span<const TextIndexRecord>(rs).subspan(first, last - first);
}

TextIndexCache::TextIndexCache(uint64_t max_bytes, std::shared_ptr<const nolt::async::Clock> clock,
                               nolt::metrics::Registry& metrics)
    : max_bytes_(max_bytes), clock_(std::move(clock)), metrics_(metrics) {}

TextIndexLookup TextIndexCache::lookup_text_index(const TextIndexKey& key,
                                                  std::optional<Instant> last_write) {
  if (max_bytes_ == 0) return {};
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    count_lookup(metrics_, "miss");
    return {};
  }
  Entry& e = it->second;
  Instant now = clock_->now();
  // Stale hits count as use too, so an entry about to be extended is not the first to be evicted.
  e.last_used_at = now;
  // An entry exactly 250 ms old is already stale. A write recorded at the same instant as
  // queried_at leaves it fresh; only a later one makes it stale.
  bool stale =
      now - e.validated_at >= kTextIndexFreshFor || (last_write && e.queried_at < *last_write);
  if (!stale) {
    count_lookup(metrics_, "fresh");
    return {.kind = TextIndexLookup::Kind::fresh, .index = e.index};
  }
  int64_t wm = e.index->watermark_ms;
  // Re-reads the last second before the watermark: 85000 gives 84000. Rows seen twice do no harm,
  // as build_text_index keeps one per point. The guard stops the subtraction from passing the
  // minimum.
  int64_t since = wm < std::numeric_limits<int64_t>::min() + kTextIndexRereadMs
                      ? std::numeric_limits<int64_t>::min()
                      : wm - kTextIndexRereadMs;
  count_lookup(metrics_, "stale");
  return {.kind = TextIndexLookup::Kind::stale, .generation = e.generation, .since_ms = since};
}

TextIndexPtr TextIndexCache::store_text_index(const TextIndexKey& key,
                                              std::vector<TextIndexRow> rows,
                                              int64_t max_inserted_ms, Instant queried_at) {
  // Built before the lock is taken, so sorting a large run does not hold up other lookups.
  TextIndexPtr index = build_text_index(std::move(rows), max_inserted_ms, clock_->epoch_ms());
  std::lock_guard lock(mutex_);
  insert_locked(key, index, queried_at);
  return index;
}

TextIndexPtr TextIndexCache::extend_text_index(const TextIndexKey& key,
                                               std::vector<TextIndexRow> rows, Instant queried_at,
                                               uint64_t generation) {
  TextIndexPtr old;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    // The generation ties the rows to the entry whose watermark chose their read start. If that
    // entry was replaced or removed, the rows may not join up with what is there now, so the
    // caller gets null.
    if (it == entries_.end() || it->second.generation != generation) return nullptr;
    // Nothing new: the entry is confirmed in place and fresh for another 250 ms. Its generation
    // stays, so another extension begun from it still applies. The max keeps queried_at from
    // moving back when an older read finishes late.
    if (rows.empty()) {
      it->second.queried_at = std::max(it->second.queried_at, queried_at);
      it->second.validated_at = clock_->now();
      return it->second.index;
    }
    // This shared pointer keeps the old index alive while it is read below without the lock.
    old = it->second.index;
  }
  std::vector<TextIndexRow> all;
  all.reserve(old->records.size() + rows.size());
  // Old records turn back into rows and go first, so on equal inserted_ms the newly read row wins.
  // A new version that is not text removes its point.
  for (const auto& r : old->records) {
    all.push_back(TextIndexRow{.step = r.step,
                               .metric_name = r.metric_name,
                               .tag = r.tag,
                               .is_text = 1,
                               .separator_count = r.separator_count,
                               .non_empty = r.non_empty,
                               .ends_with_newline = r.ends_with_newline,
                               .normalized_bytes = r.normalized_bytes,
                               .inserted_ms = r.inserted_ms});
  }
  std::move(rows.begin(), rows.end(), std::back_inserter(all));
  TextIndexPtr index = build_text_index(std::move(all), 0, clock_->epoch_ms());

  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // Checked again because the lock was released during the build; a store or an invalidation in
  // between wins over this result.
  if (it == entries_.end() || it->second.generation != generation) return nullptr;
  insert_locked(key, index, queried_at);
  return index;
}

void TextIndexCache::insert_locked(const TextIndexKey& key, const TextIndexPtr& index,
                                   Instant queried_at) {
  uint64_t size = entry_size(key, *index);
  // The old entry goes even when the new index is too large to keep, so an outdated index is not
  // served in its place.
  if (auto it = entries_.find(key); it != entries_.end()) remove_locked(it);
  if (size > max_bytes_) {
    evict_locked(max_bytes_);
    metrics_.counter("vadr2_text_index_cache_oversized_total").increment();
    return;
  }
  Instant now = clock_->now();
  // Each stored entry takes the next number, so a key that was removed and stored again does not
  // match a generation handed out earlier.
  entries_.insert_or_assign(key, Entry{.generation = next_generation_++,
                                       .size_bytes = size,
                                       .index = index,
                                       .queried_at = queried_at,
                                       .validated_at = now,
                                       .last_used_at = now});
  total_bytes_ = sat_add(total_bytes_, size);
  evict_locked(max_bytes_);
}

void TextIndexCache::remove_locked(Map::iterator it) {
  // The min keeps the unsigned total from wrapping below zero, should it have stuck at the maximum
  // earlier.
  total_bytes_ -= std::min(total_bytes_, it->second.size_bytes);
  entries_.erase(it);
}

// Each victim costs a full scan of the map under the mutex, in exchange for lookups that only
// write a timestamp.
void TextIndexCache::evict_locked(uint64_t limit) {
  while (total_bytes_ > limit && !entries_.empty()) {
    auto victim = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last_used_at < victim->second.last_used_at) victim = it;
    }
    remove_locked(victim);
  }
}

size_t TextIndexCache::invalidate_text_index_runs(std::span<const RunKey> runs) {
  // The views point into the caller's runs, which outlive this call.
  std::set<std::pair<std::string_view, std::string_view>> drop;
  for (const RunKey& r : runs) drop.emplace(r.project_id, r.run_id);
  std::lock_guard lock(mutex_);
  size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (drop.contains(
            {std::string_view(it->first.project_id), std::string_view(it->first.run_id)})) {
      // The iterator advances before the erase, which invalidates only the erased element's
      // iterator.
      remove_locked(it++);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

uint64_t TextIndexCache::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}
size_t TextIndexCache::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace nolt_server::caches
