// The series cache: raw points of recently charted series, kept in memory for chart queries and
// bounded by an estimated byte size. Built once at start-up and shared by the whole process.
#pragma once

#include <cstdint>
#include <memory>

#include "common/core/error.h"

namespace nolt_server {

class SeriesCache {
 public:
  explicit SeriesCache(uint64_t cap_bytes) : cap_bytes_(cap_bytes) {}
  uint64_t cap_bytes() const { return cap_bytes_; }

 private:
  uint64_t cap_bytes_;
};

// Reads NOLT_SERIES_CACHE_MB (default 256) and returns an empty cache.
nolt::Result<std::shared_ptr<SeriesCache>> new_series_cache();

}  // namespace nolt_server
