// Chart preparation and assembly on 100 cached series of 100,000 points each, one thread. Each
// case reports its CPU time as a ratio to a raw scan timed in the same run (x_scan: every field
// of the same points read into a checksum), and its peak working memory, counted by an
// allocation counter, as a ratio to the series cache's own estimate of these series (mem_cache:
// 72 bytes a point plus 64 a series).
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

#include "chart/assemble.h"
#include "chart/chart_plan.h"
#include "chart/prepare.h"

namespace {

// Live and peak bytes of the allocations made while `counting` is set.
std::atomic<bool> counting{false};
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    const auto now = live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                                          std::memory_order_relaxed) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
    auto peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) {
    live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                         std::memory_order_relaxed);
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  return counted_alloc(size);
}
void* operator new[](std::size_t size) {
  return counted_alloc(size);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}

namespace {

using namespace nolt::chart;
using nolt_server::clickhouse::VersionedRawPoint;

constexpr std::size_t series_count = 100;
constexpr std::size_t points_per_series = 100'000;
constexpr double cache_point_bytes = 72;
constexpr double cache_series_bytes = 64;

// Freed memory stays in the heap between runs, as in a steady server (see the numerics bench).
const bool heap_kept = [] {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

struct Data {
  nolt::ChartRequest request;
  std::vector<std::vector<VersionedRawPoint>> series;
  std::vector<RawSeries> raw;
};

const Data& data() {
  static const Data d = [] {
    Data out;
    std::uint64_t state = 42;
    for (std::size_t s = 0; s < series_count; ++s) {
      auto* ref = out.request.add_y_series();
      ref->set_run_id("run");
      ref->set_metric_name("metric/" + std::to_string(s));
      std::vector<VersionedRawPoint> points(points_per_series);
      for (std::size_t i = 0; i < points_per_series; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        auto& p = points[i];
        p.step = static_cast<std::int64_t>(i);
        p.timestamp_ms = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 1000;
        p.inserted_ms = p.timestamp_ms + 5;
        p.value = static_cast<float>(state >> 40) / 65536.0f;
        p.is_value = 1;
      }
      out.series.push_back(std::move(points));
    }
    out.raw.assign(out.series.begin(), out.series.end());
    return out;
  }();
  return d;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <typename F>
double best_cpu_seconds(F&& run, int reps) {
  double best = 1e300;
  for (int rep = 0; rep < reps; ++rep) {
    const double t0 = cpu_seconds();
    run();
    best = std::min(best, cpu_seconds() - t0);
  }
  return best;
}

double raw_scan_seconds() {
  static const double s = best_cpu_seconds(
      [] {
        std::uint64_t sum = 0;
        for (const auto& series : data().series) {
          for (const auto& p : series) {
            sum += p.tag.size() + static_cast<std::uint64_t>(p.step) +
                   static_cast<std::uint64_t>(p.timestamp_ms) +
                   static_cast<std::uint64_t>(p.inserted_ms) +
                   std::bit_cast<std::uint32_t>(p.value) + p.is_value;
          }
        }
        benchmark::DoNotOptimize(sum);
      },
      9);
  return s;
}

void chart_case(benchmark::State& state, nolt::SmoothingKind kind, std::uint32_t target) {
  const Data& d = data();
  nolt::ChartRequest request = d.request;
  request.set_target_resolution(target);
  request.mutable_smoothing()->set_algorithm(kind);
  request.mutable_smoothing()->set_window_size(20);
  request.mutable_smoothing()->set_alpha(0.1);
  const ChartPlan plan = build_chart_plan(request);
  const double scan = raw_scan_seconds();
  // One run first: a steady server reuses its heap, the first run of a process faults it in.
  {
    auto rows = prepare_chart_series(request, plan, d.raw, nullptr, nullptr, false, nullptr);
    benchmark::DoNotOptimize(assemble_chart_series(rows->rows, plan));
  }
  double total = 0;
  std::int64_t peak = 0;
  for (auto _ : state) {
    live_bytes = 0;
    peak_bytes = 0;
    counting = true;
    const double t0 = cpu_seconds();
    auto rows = prepare_chart_series(request, plan, d.raw, nullptr, nullptr, false, nullptr);
    auto chart = assemble_chart_series(rows->rows, plan);
    total += cpu_seconds() - t0;
    benchmark::DoNotOptimize(chart);
    rows = {};
    chart = {};
    counting = false;
    peak = std::max(peak, peak_bytes.load());
  }
  const double estimate =
      cache_point_bytes * series_count * points_per_series + cache_series_bytes * series_count;
  state.counters["x_scan"] = total / static_cast<double>(state.iterations()) / scan;
  state.counters["mem_cache"] = static_cast<double>(peak) / estimate;
}

void BM_ChartAssemblyNoneTarget1000(benchmark::State& state) {
  chart_case(state, nolt::None, 1000);
}
BENCHMARK(BM_ChartAssemblyNoneTarget1000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ChartAssemblyNoneTarget0(benchmark::State& state) {
  chart_case(state, nolt::None, 0);
}
BENCHMARK(BM_ChartAssemblyNoneTarget0)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ChartAssemblyEmaTarget1000(benchmark::State& state) {
  chart_case(state, nolt::Ema, 1000);
}
BENCHMARK(BM_ChartAssemblyEmaTarget1000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ChartAssemblyGaussianTarget0(benchmark::State& state) {
  chart_case(state, nolt::Gaussian, 0);
}
BENCHMARK(BM_ChartAssemblyGaussianTarget0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
