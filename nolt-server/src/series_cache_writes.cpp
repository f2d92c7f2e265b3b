/*
 * Keeps the latest write time of each run in one map, with the same mutex taken for updates and
 * lookups.
 */
#include "series_cache.h"

namespace nolt_server {

void SeriesCache::note_run_writes(std::span<const RunKey> runs, Instant now) {
  std::lock_guard lock(writes_mutex_);
  if (last_writes_.size() >= kPruneWritesAt) {
    // Pruning comes before the insert, so the map can still grow past 1024 while its records are
    // younger than an hour.
    std::erase_if(last_writes_, [&](const auto& entry) { return now - entry.second >= kWriteMemory; });
  }
  for (const auto& run : runs) last_writes_[run.run_id] = now;
}

std::optional<SeriesCache::Instant> SeriesCache::last_write(const std::string& run_id) const {
  std::lock_guard lock(writes_mutex_);
  auto it = last_writes_.find(run_id);
  if (it == last_writes_.end()) return std::nullopt;
  return it->second;
}

std::size_t SeriesCache::recorded_writes() const {
  std::lock_guard lock(writes_mutex_);
  return last_writes_.size();
}

}  // namespace nolt_server
