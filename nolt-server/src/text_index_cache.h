// The text index cache: per-run line indexes of text metrics, bounded by an estimated byte size.
#pragma once

#include <cstdint>
#include <memory>

#include "common/core/error.h"

namespace nolt_server {

class TextIndexCache {
 public:
  explicit TextIndexCache(uint64_t max_bytes) : max_bytes_(max_bytes) {}
  uint64_t max_bytes() const { return max_bytes_; }

 private:
  uint64_t max_bytes_;
};

// Reads NOLT_TEXT_INDEX_CACHE_MB (default 64) and returns an empty cache.
nolt::Result<std::shared_ptr<TextIndexCache>> new_text_index_cache();

}  // namespace nolt_server
