// The text index cache: per run and set of text metrics, a line index that says which global
// line numbers each current text point covers, so a text window reads only the points holding
// its lines and knows the total without reading any text.
//
// The line model: the normalized texts of the key's current text points, in (step, metric_name,
// tag) byte order, joined into one text cut at line feeds. A point with k separators covers lines
// s..s+k, s being the separators of all points before it.
//
// Entries are fresh for 250 ms after their store or confirmation, unless a write of the run was
// recorded after the read behind them started; stale ones are extended from the rows inserted
// after their watermark (minus 1000 ms). Bounded by an estimated byte size with
// least-recently-used eviction. The mutex is held for map work only; building an index runs
// outside it. With a cap of 0 nothing is looked up, counted or kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async/clock.h"
#include "common/core/error.h"
#include "common/core/metrics.h"
#include "nolt-server/src/caches/refresh_locks.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "nolt-server/src/run_key.h"

namespace nolt_server::caches {

struct TextIndexKey {
  std::string project_id;
  std::string run_id;
  std::vector<std::string> metric_names;  // sorted by bytes, no duplicates

  friend bool operator==(const TextIndexKey&, const TextIndexKey&) = default;
};

struct TextIndexKeyHash {
  size_t operator()(const TextIndexKey& k) const {
    std::hash<std::string> h;
    size_t seed = h(k.project_id);
    auto mix = [&](const std::string& s) {
      seed ^= h(s) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    mix(k.run_id);
    for (const auto& n : k.metric_names) mix(n);
    return seed;
  }
};

struct TextIndexRecord {
  std::string metric_name;
  std::string tag;
  int64_t step = 0;
  uint64_t separator_count = 0;
  uint64_t normalized_bytes = 0;
  int64_t inserted_ms = 0;
  uint64_t line_start = 0;  // the first line the point covers
  uint64_t line_end = 0;    // the last one; the next record starts there
  bool non_empty = false;
  bool ends_with_newline = false;
};

struct TextIndex {
  std::vector<TextIndexRecord> records;  // (step, metric_name, tag) order
  int64_t first_step = 0;
  uint64_t total_lines = 0;
  int64_t watermark_ms = 0;
};
using TextIndexPtr = std::shared_ptr<const TextIndex>;

struct TextIndexLookup {
  enum class Kind { fresh, stale, miss };
  Kind kind = Kind::miss;
  TextIndexPtr index;       // fresh
  uint64_t generation = 0;  // stale
  int64_t since_ms = 0;     // stale: the incremental read starts here
};

// Builds an index from statistics rows: the newest version of each point wins (the later one in
// the input among equal inserted_ms), points whose newest version is not text leave it.
// The watermark is max(previous, newest inserted_ms), at most wall clock - 15 s.
TextIndexPtr build_text_index(std::vector<clickhouse::TextIndexRow> rows,
                              int64_t previous_watermark_ms, int64_t wall_epoch_ms);

// The contiguous records that hold lines line_offset .. line_offset + line_limit - 1.
std::span<const TextIndexRecord> text_index_window(const TextIndex& index, uint64_t line_offset,
                                                   uint32_t line_limit);

class TextIndexCache {
 public:
  using Instant = nolt::async::Clock::time_point;

  explicit TextIndexCache(
      uint64_t max_bytes,
      std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock(),
      nolt::metrics::Registry& metrics = nolt::metrics::registry());
  TextIndexCache(const TextIndexCache&) = delete;
  TextIndexCache& operator=(const TextIndexCache&) = delete;

  uint64_t max_bytes() const { return max_bytes_; }
  const nolt::async::Clock& clock() const { return *clock_; }

  // last_write: the run's latest recorded write, if any.
  TextIndexLookup lookup_text_index(const TextIndexKey& key, std::optional<Instant> last_write);
  // Builds and stores the index of a full read; returned also when it was too large to keep.
  TextIndexPtr store_text_index(const TextIndexKey& key, std::vector<clickhouse::TextIndexRow> rows,
                                int64_t max_inserted_ms, Instant queried_at);
  // Applies an incremental read to the entry of `generation`; nothing when it is gone or was
  // replaced.
  TextIndexPtr extend_text_index(const TextIndexKey& key,
                                 std::vector<clickhouse::TextIndexRow> rows, Instant queried_at,
                                 uint64_t generation);
  size_t invalidate_text_index_runs(std::span<const RunKey> runs);
  size_t invalidate_text_index_runs(const RunKey& run) {
    return invalidate_text_index_runs({&run, 1});
  }

  uint64_t total_bytes() const;
  size_t entry_count() const;

 private:
  struct Entry {
    uint64_t generation = 0;
    uint64_t size_bytes = 0;
    TextIndexPtr index;
    Instant queried_at;
    Instant validated_at;
    Instant last_used_at;
  };
  using Map = std::unordered_map<TextIndexKey, Entry, TextIndexKeyHash>;

  void insert_locked(const TextIndexKey& key, const TextIndexPtr& index, Instant queried_at);
  void evict_locked(uint64_t limit);
  void remove_locked(Map::iterator it);

  const uint64_t max_bytes_;
  std::shared_ptr<const nolt::async::Clock> clock_;
  nolt::metrics::Registry& metrics_;

  mutable std::mutex mutex_;
  Map entries_;
  uint64_t total_bytes_ = 0;
  uint64_t next_generation_ = 0;
};

// The text index keys' refresh locks guard nothing but the refresh itself.
struct NoRefreshSlot {};
using TextRefreshLocks = RefreshLocks<TextIndexKey, NoRefreshSlot, TextIndexKeyHash>;

// Reads NOLT_TEXT_INDEX_CACHE_MB (default 64) and returns an empty cache.
nolt::Result<std::shared_ptr<TextIndexCache>> new_text_index_cache();

}  // namespace nolt_server::caches
