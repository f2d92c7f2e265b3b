/*
 * Creates the series cache and the text index cache, each sized by an environment variable in MiB
 * that is converted to bytes; a value that env_u64 refuses is returned as an error with context.
 */
#include "common/core/env.h"
#include "nolt-server/src/caches/series_cache.h"
#include "nolt-server/src/caches/text_index_cache.h"

namespace nolt_server::caches {
namespace {

constexpr uint64_t kMaxCacheMb = 17592186044415;  // the largest size whose bytes fit 64 bits
constexpr uint64_t kMiB = 1048576;

}  // namespace

nolt::Result<std::shared_ptr<SeriesCache>> new_series_cache() {
  auto mb = nolt::env::env_u64("NOLT_SERIES_CACHE_MB", 256, 0, kMaxCacheMb);
  if (!mb) return std::unexpected(std::move(mb).error().context("invalid nolt series-cache environment"));
  // The upper bound keeps the product within 64 bits: 256 gives 268435456 bytes, while kMaxCacheMb
  // plus 1 would wrap to 0.
  return std::make_shared<SeriesCache>(*mb * kMiB);
}

nolt::Result<std::shared_ptr<TextIndexCache>> new_text_index_cache() {
  auto mb = nolt::env::env_u64("NOLT_TEXT_INDEX_CACHE_MB", 64, 0, kMaxCacheMb);
  if (!mb) {
    return std::unexpected(std::move(mb).error().context("invalid nolt text-index-cache environment"));
  }
  return std::make_shared<TextIndexCache>(*mb * kMiB);
}

}  // namespace nolt_server::caches
