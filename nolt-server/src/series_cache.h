// The series cache: raw points of recently charted series, kept in memory for chart queries and
// bounded by an estimated byte size. Built once at start-up and shared by the whole process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "nolt-server/src/run_key.h"

#include "common/core/error.h"

namespace nolt_server {

class SeriesCache {
 public:
  explicit SeriesCache(uint64_t cap_bytes) : cap_bytes_(cap_bytes) {}
  uint64_t cap_bytes() const { return cap_bytes_; }

  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kPruneWritesAt = 1024;
  static constexpr std::chrono::seconds kWriteMemory{3600};

  // Records `now` as the latest write of each run id; at 1024 runs or more, records an hour old
  // or older are dropped first.
  void note_run_writes(std::span<const RunKey> runs, Instant now = std::chrono::steady_clock::now());
  std::optional<Instant> last_write(const std::string& run_id) const;
  std::size_t recorded_writes() const;

 private:
  uint64_t cap_bytes_;
  mutable std::mutex writes_mutex_;
  std::unordered_map<std::string, Instant> last_writes_;  // by run id
};

// Reads NOLT_SERIES_CACHE_MB (default 256) and returns an empty cache.
nolt::Result<std::shared_ptr<SeriesCache>> new_series_cache();

}  // namespace nolt_server
