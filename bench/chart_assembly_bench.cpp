// Chart preparation and assembly (prepare_and_assemble_chart: a full answer) on 100 cached series
// of 100,000 points each, one thread. Each
// case reports its CPU time as a ratio to a raw scan timed just before each run (x_scan: every
// field of the same points read into a checksum; the median over the runs), and its peak working
// memory, counted by an allocation counter, as a ratio to the series cache's own estimate of these
// series (mem_cache: 72 bytes a point plus 64 a series). The allocation counter of the benchmark
// binary lives here.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "bench/chart_bench_data.h"
#include "bench/heap_counter.h"
#include "nolt-server/src/chart/chart_plan.h"
#include "nolt-server/src/chart/prepare_assemble.h"

void* operator new(std::size_t size) {
  return nolt_bench::counted_alloc(size);
}
void* operator new[](std::size_t size) {
  return nolt_bench::counted_alloc(size);
}
void operator delete(void* p) noexcept {
  nolt_bench::counted_free(p);
}
void operator delete[](void* p) noexcept {
  nolt_bench::counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  nolt_bench::counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  nolt_bench::counted_free(p);
}

namespace {

using namespace nolt_server::chart;
using namespace nolt_bench;

void chart_case(benchmark::State& state, nolt::SmoothingKind kind, std::uint32_t target) {
  const Data& d = data();
  nolt::ChartRequest request = d.request;
  request.set_target_resolution(target);
  request.mutable_smoothing()->set_algorithm(kind);
  request.mutable_smoothing()->set_window_size(20);
  request.mutable_smoothing()->set_alpha(0.1);
  const ChartPlan plan = build_chart_plan(request);
  // One run first: a steady server reuses its heap, the first run of a process faults it in.
  benchmark::DoNotOptimize(prepare_and_assemble_chart(request, plan, d.raw, nullptr));
  // Each run is paired with a raw scan just before it, so both see the same machine load; the
  // ratio reported is the median of the pairs.
  std::vector<double> ratios;
  std::int64_t peak = 0;
  for (auto _ : state) {
    const double scan = best_cpu_seconds(raw_scan, 1);
    live_bytes = 0;
    peak_bytes = 0;
    counting = true;
    const double t0 = cpu_seconds();
    auto chart = prepare_and_assemble_chart(request, plan, d.raw, nullptr);
    const double t = cpu_seconds() - t0;
    benchmark::DoNotOptimize(chart);
    chart = {};
    counting = false;
    peak = std::max(peak, peak_bytes.load());
    ratios.push_back(t / scan);
  }
  std::sort(ratios.begin(), ratios.end());
  const double estimate = cache_estimate_bytes(series_count, points_per_series);
  state.counters["x_scan"] = ratios[ratios.size() / 2];
  state.counters["mem_cache"] = static_cast<double>(peak) / estimate;
}

void BM_ChartAssemblyNoneTarget1000(benchmark::State& state) {
  chart_case(state, nolt::None, 1000);
}
BENCHMARK(BM_ChartAssemblyNoneTarget1000)->Unit(benchmark::kMillisecond)->Iterations(7);

void BM_ChartAssemblyNoneTarget0(benchmark::State& state) {
  chart_case(state, nolt::None, 0);
}
BENCHMARK(BM_ChartAssemblyNoneTarget0)->Unit(benchmark::kMillisecond)->Iterations(7);

void BM_ChartAssemblyEmaTarget1000(benchmark::State& state) {
  chart_case(state, nolt::Ema, 1000);
}
BENCHMARK(BM_ChartAssemblyEmaTarget1000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ChartAssemblyGaussianTarget0(benchmark::State& state) {
  chart_case(state, nolt::Gaussian, 0);
}
BENCHMARK(BM_ChartAssemblyGaussianTarget0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
