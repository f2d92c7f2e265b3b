// Increment of an existing labelled counter: through a kept handle (one relaxed atomic add) and
// through the lookup path (sort + hash of the labels, lock-free table walk, then the add).
// Threads(4) runs all threads on the same series, so the handle case measures the contended
// cache line and the lookup case shows that lookups take no shared lock.
#include <benchmark/benchmark.h>

#include "common/core/metrics.h"

namespace {

using nolt::metrics::Counter;
using nolt::metrics::Registry;

Registry& bench_registry() {
  static Registry* const r = [] {
    auto* reg = new Registry();
    // Neighbours in the table, as a running server has them.
    for (const char* m : {"init_run", "get_run", "list_runs", "query_chart", "poll_versions"}) {
      reg->counter("vadr2_bench_calls_total", {{"method", m}, {"outcome", "success"}});
    }
    return reg;
  }();
  return *r;
}

void BM_CounterIncrementKeptHandle(benchmark::State& state) {
  Counter c = bench_registry().counter("vadr2_bench_calls_total",
                                       {{"method", "query_chart"}, {"outcome", "success"}});
  for (auto _ : state) c.increment();
  benchmark::DoNotOptimize(c.value());
}
BENCHMARK(BM_CounterIncrementKeptHandle)->Threads(1)->Threads(4);

void BM_CounterIncrementLookup(benchmark::State& state) {
  Registry& r = bench_registry();
  for (auto _ : state) {
    r.counter("vadr2_bench_calls_total", {{"outcome", "success"}, {"method", "query_chart"}})
        .increment();
  }
}
BENCHMARK(BM_CounterIncrementLookup)->Threads(1)->Threads(4);

}  // namespace
