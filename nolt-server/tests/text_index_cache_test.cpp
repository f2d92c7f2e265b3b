// Text index cache: classification on a manual clock and its counters, the cap of 0, oversized
// indexes, extension by generation, eviction and invalidation per run.
#include "nolt-server/src/caches/text_index_cache.h"

#include <gtest/gtest.h>

#include "nolt-server/tests/support/text_index_rows.h"

namespace nolt_server {
namespace {

using namespace std::chrono_literals;
using Kind = caches::TextIndexLookup::Kind;

constexpr int64_t kNowMs = 1'700'000'000'000;

clickhouse::TextIndexRow row(int64_t step, std::string text, int64_t inserted) {
  return testing::text_index_row(step, "log", "", text, inserted);
}

class TextIndexCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<nolt::async::ManualClock> clock =
      std::make_shared<nolt::async::ManualClock>(kNowMs);
  nolt::metrics::Registry registry;
  caches::TextIndexKey key{"p", "r", {"log"}};

  uint64_t lookups(std::string_view result) {
    return registry.counter("vadr2_text_index_cache_lookups_total", {{"result", result}}).value();
  }
};

TEST_F(TextIndexCacheTest, FreshFor249MsAndUntilAWriteAfterItsRead) {
  caches::TextIndexCache cache(1 << 20, clock, registry);
  EXPECT_EQ(cache.lookup_text_index(key, std::nullopt).kind, Kind::miss);
  auto queried = clock->now();
  auto stored =
      cache.store_text_index(key, {row(1, "a\n", kNowMs - 60'000)}, kNowMs - 50'000, queried);
  EXPECT_EQ(stored->watermark_ms, kNowMs - 50'000);
  clock->advance(249ms);
  EXPECT_EQ(cache.lookup_text_index(key, queried).kind, Kind::fresh);  // a write at the read
  auto later = clock->now();
  auto stale_by_write = cache.lookup_text_index(key, later);
  EXPECT_EQ(stale_by_write.kind, Kind::stale);
  clock->advance(1ms);
  auto stale = cache.lookup_text_index(key, std::nullopt);
  ASSERT_EQ(stale.kind, Kind::stale);
  EXPECT_EQ(stale.since_ms, kNowMs - 51'000);
  EXPECT_EQ(stale.generation, 0u);
  EXPECT_EQ(lookups("miss"), 1u);
  EXPECT_EQ(lookups("fresh"), 1u);
  EXPECT_EQ(lookups("stale"), 2u);

  // An empty incremental read confirms the entry: fresh again, same generation.
  ASSERT_TRUE(cache.extend_text_index(key, {}, clock->now(), 0));
  EXPECT_EQ(cache.lookup_text_index(key, std::nullopt).kind, Kind::fresh);
  // Rows replace the entry under a new generation; the old generation is refused.
  clock->advance(250ms);
  auto grown = cache.extend_text_index(key, {row(2, "b\n", kNowMs - 40'000)}, clock->now(), 0);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->total_lines, 2u);
  EXPECT_FALSE(cache.extend_text_index(key, {row(3, "c", kNowMs)}, clock->now(), 0));
  clock->advance(250ms);
  EXPECT_EQ(cache.lookup_text_index(key, std::nullopt).generation, 1u);
}

TEST_F(TextIndexCacheTest, CapZeroLooksUpNothingAndCountsEachOversizedIndex) {
  caches::TextIndexCache cache(0, clock, registry);
  EXPECT_EQ(cache.lookup_text_index(key, std::nullopt).kind, Kind::miss);
  auto served = cache.store_text_index(key, {row(1, "a", kNowMs - 60'000)}, 0, clock->now());
  EXPECT_EQ(served->total_lines, 1u);
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_EQ(lookups("miss"), 0u);
  EXPECT_EQ(registry.counter("vadr2_text_index_cache_oversized_total").value(), 1u);
}

TEST_F(TextIndexCacheTest, EvictsLeastRecentlyUsedAndInvalidatesPerRun) {
  caches::TextIndexCache probe(1 << 20, clock, registry);
  probe.store_text_index(key, {row(1, "a", kNowMs)}, 0, clock->now());
  uint64_t one = probe.total_bytes();
  caches::TextIndexCache cache(2 * one, clock, registry);
  caches::TextIndexKey a{"p", "r", {"log"}}, b{"p", "r", {"lob"}}, c{"q", "r", {"log"}};
  cache.store_text_index(a, {row(1, "a", kNowMs)}, 0, clock->now());
  clock->advance(1ms);
  cache.store_text_index(b, {row(1, "a", kNowMs)}, 0, clock->now());
  clock->advance(1ms);
  cache.lookup_text_index(a, std::nullopt);  // b is now the least recently used
  cache.store_text_index(c, {row(1, "a", kNowMs)}, 0, clock->now());
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_EQ(cache.lookup_text_index(b, std::nullopt).kind, Kind::miss);
  clock->advance(1ms);
  cache.lookup_text_index(a, std::nullopt);
  cache.store_text_index(b, {row(1, "a", kNowMs)}, 0, clock->now());  // evicts c
  RunKey run{"p", "r"};
  EXPECT_EQ(cache.invalidate_text_index_runs(run), 2u);  // every name set of the run
  EXPECT_EQ(cache.total_bytes(), 0u);
  cache.store_text_index(c, {row(1, "a", kNowMs)}, 0, clock->now());
  EXPECT_EQ(cache.invalidate_text_index_runs(run), 0u);  // same run id, another project
  EXPECT_EQ(cache.entry_count(), 1u);
  // An extension whose entry was invalidated meanwhile is nothing and stores nothing.
  RunKey q{"q", "r"};
  auto gen = cache.lookup_text_index(c, std::nullopt);
  cache.invalidate_text_index_runs(q);
  EXPECT_FALSE(cache.extend_text_index(c, {row(2, "b", kNowMs)}, clock->now(), gen.generation));
  EXPECT_EQ(cache.entry_count(), 0u);
}

}  // namespace
}  // namespace nolt_server
