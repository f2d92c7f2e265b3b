// The series cache's hot paths against what they must stay close to: a fresh touch against a
// find plus shared_ptr copy in a mutex-guarded unordered_map (1 and 8 threads), extending a
// 100,000-point series by 100 points against copying its points, and the cache's byte estimate
// against the heap it really takes after ten caps' worth of series.
#include <malloc.h>

#include <benchmark/benchmark.h>

#include <mutex>
#include <unordered_map>

#include "nolt-server/src/caches/series_cache.h"

namespace {

using nolt_server::caches::CachedSeries;
using nolt_server::caches::CachedSeriesPtr;
using nolt_server::caches::SeriesCache;
using nolt_server::caches::SeriesKey;
using nolt_server::caches::SeriesKeyHash;
using nolt_server::caches::SeriesOrigin;
using nolt_server::clickhouse::VersionedRawPoint;

// A power of two, so that an index can be wrapped with a mask instead of a division: 1024 & 1023
// is 0 and 1025 & 1023 is 1.
constexpr int kKeys = 1024;
constexpr int64_t kNowMs = 1'700'000'000'000;

// Time stands still, without the manual clock's lock: every entry stays fresh.
class FrozenClock final : public nolt::async::Clock {
 public:
  // One constant instant, used both when entries are inserted and when they are touched, so an
  // entry's age by this clock is zero.
  time_point now() const override { return time_point(std::chrono::hours(1)); }
  std::int64_t epoch_ms() const override { return kNowMs; }
  // Completes at once without waiting, and now() does not move on because of it.
  boost::asio::awaitable<void> sleep_until(time_point) const override { co_return; }
};

// The metric name carries the whole index, so different indexes give different keys even where the
// run repeats: 1 and 17 share run-1 but name metric/1 and metric/17. The 1024 keys come to 64
// metrics in each of 16 runs.
nolt_server::caches::SeriesKey key_of(int i) {
  return {"project", "run-" + std::to_string(i % 16), "metric/" + std::to_string(i)};
}

// Steps run on from first_step without gaps, so two calls can yield adjoining stretches of one
// series. The 1000 + i values start again at 1000 in each call, and every point of a call carries
// the same inserted stamp, by default a minute before kNowMs.
std::vector<VersionedRawPoint> points(int n, int64_t first_step = 0,
                                      int64_t inserted = kNowMs - 60'000) {
  std::vector<VersionedRawPoint> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    out.push_back({"train", first_step + i, 1000 + i, static_cast<float>(i), 1, inserted});
  }
  return out;
}

// Lives as long as the process because the shared cache, which is never deleted, is built on it.
// The other benchmarks make a registry of their own, so a gauge there describes a single cache.
nolt::metrics::Registry& bench_registry() {
  static nolt::metrics::Registry r;
  return r;
}

// The static initializer runs once even when eight benchmark threads arrive together; the others
// wait for the filled cache. The 1 GiB cap leaves 1 MiB for each of the 1024 four-point entries.
nolt_server::caches::SeriesCache& shared_cache() {
  static nolt_server::caches::SeriesCache* cache = [] {
    auto* c = new nolt_server::caches::SeriesCache(1ULL << 30, std::make_shared<FrozenClock>(),
                                                   bench_registry());
    for (int i = 0; i < kKeys; ++i) {
      c->insert_series_entry(key_of(i), points(4), c->clock().now(),
                             nolt_server::caches::SeriesOrigin::miss);
    }
    return c;
  }();
  return *cache;
}

void BM_SeriesCacheFreshTouch(benchmark::State& state) {
  nolt_server::caches::SeriesCache& cache = shared_cache();
  std::vector<nolt_server::caches::SeriesKey> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(key_of(i));
  // Threads walk the same key sequence from neighbouring starts: thread 3 begins at key 3, so
  // threads overlap on keys without all starting on one.
  int i = state.thread_index();
  for (auto _ : state) {
    auto touch = cache.touch_series_entry(keys[i++ & (kKeys - 1)]);
    benchmark::DoNotOptimize(touch);
  }
}
BENCHMARK(BM_SeriesCacheFreshTouch)->Threads(1)->Threads(8);

// Uses the cache's own key, hash and entry pointer types, so hashing and pointer copying cost the
// same on both sides of the comparison.
struct Baseline {
  std::mutex mutex;
  std::unordered_map<nolt_server::caches::SeriesKey, nolt_server::caches::CachedSeriesPtr,
                     nolt_server::caches::SeriesKeyHash>
      map;
};
Baseline& baseline() {
  static Baseline* b = [] {
    auto* b = new Baseline;
    for (int i = 0; i < kKeys; ++i) {
      b->map.emplace(key_of(i), nolt_server::caches::SeriesCache::make_series_entry(
                                    points(4), nolt_server::caches::SeriesOrigin::miss));
    }
    return b;
  }();
  return *b;
}

void BM_MutexMapFindAndCopy(benchmark::State& state) {
  Baseline& b = baseline();
  std::vector<nolt_server::caches::SeriesKey> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(key_of(i));
  int i = state.thread_index();
  for (auto _ : state) {
    nolt_server::caches::CachedSeriesPtr copy;
    {
      std::lock_guard lock(b.mutex);
      // The result of find is used without a check for end() because the mask keeps the index
      // within the kKeys keys that baseline() inserted.
      copy = b.map.find(keys[i++ & (kKeys - 1)])->second;
    }
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_MutexMapFindAndCopy)->Threads(1)->Threads(8);

void BM_SeriesCacheExtend100kBy100(benchmark::State& state) {
  nolt::metrics::Registry registry;
  nolt_server::caches::SeriesCache cache(1ULL << 30, std::make_shared<FrozenClock>(), registry);
  nolt_server::caches::SeriesKey key = key_of(0);
  auto base = points(100'000);
  // Continues the base series directly: base holds steps 0 to 99,999, this holds 100,000 to
  // 100,099, stamped 30 seconds later.
  auto delta = points(100, 100'000, kNowMs - 30'000);
  uint64_t generation = 0;  // one insertion per round
  for (auto _ : state) {
    state.PauseTiming();
    // Puts the 100,000-point series back before each round, untimed. Without it the second round
    // would extend 100,100 points, the third 100,200, and the time would drift with the iteration
    // count.
    cache.insert_series_entry(key, base, cache.clock().now(),
                              nolt_server::caches::SeriesOrigin::miss);
    state.ResumeTiming();
    // The last argument is the number of insertions before this round's: 0 in the first round, 1
    // in the second. Adding another insertion to the loop would break that match.
    auto grown = cache.rewrite_series_entry(key, delta, cache.clock().now(), generation++);
    if (!grown) {
      state.SkipWithError("extension refused");
      break;
    }
    benchmark::DoNotOptimize(grown);
    state.PauseTiming();
    // Drops this round's result while the timer is stopped, so that releasing it is not charged to
    // the extension.
    grown.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SeriesCacheExtend100kBy100)->Unit(benchmark::kMicrosecond);

void BM_CopyPoints100k(benchmark::State& state) {
  auto base = points(100'000);
  for (auto _ : state) {
    auto copy = std::make_shared<nolt_server::caches::CachedSeries>();
    // The floor for an extension: one allocation of the entry and a copy of its 100,000 points,
    // with the release left out of the time here as well.
    copy->points = base;
    benchmark::DoNotOptimize(copy);
    state.PauseTiming();
    copy.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CopyPoints100k)->Unit(benchmark::kMicrosecond);

// Ten caps' worth of series (short tags) through a 64 MiB cache: the estimate it keeps
// (`bytes_over_cap`, at most 1) and the heap growth (`heap_over_cap`, at most 1.25).
void BM_SeriesCacheMemoryAtCap(benchmark::State& state) {
  constexpr uint64_t kCap = 64ULL << 20;
  for (auto _ : state) {
    nolt::metrics::Registry registry;
    size_t before = mallinfo2().uordblks;
    auto cache = std::make_unique<nolt_server::caches::SeriesCache>(
        kCap, std::make_shared<FrozenClock>(), registry);
    constexpr int kPerSeries = 10'000;
    uint64_t total = 0;
    // Each pass uses a new index and so a new key, which means no insert replaces an earlier
    // series. The cache must drop old entries to stay under its cap while total counts everything
    // ever inserted.
    for (int i = 0; total < 10 * kCap; ++i) {
      cache->insert_series_entry(key_of(i), points(kPerSeries), cache->clock().now(),
                                 nolt_server::caches::SeriesOrigin::miss);
      total += kPerSeries * nolt_server::caches::SeriesCache::kPointBytes +
               nolt_server::caches::SeriesCache::kEntryBytes;
    }
    // Read while the cache is still alive; after its destructor the growth would no longer show
    // what the entries take.
    size_t after = mallinfo2().uordblks;
    state.counters["bytes_over_cap"] =
        registry.gauge("vadr2_series_cache_bytes").value() / static_cast<double>(kCap);
    state.counters["heap_over_cap"] =
        static_cast<double>(after - before) / static_cast<double>(kCap);
  }
}
BENCHMARK(BM_SeriesCacheMemoryAtCap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
