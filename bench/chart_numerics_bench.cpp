// Chart numerics on 1,000,000 points, one thread. Each case reports its time as a ratio to
// baselines timed in the same run on the same arrays: P, the None smoother (a checked copy);
// X, one std::exp per point; F, a fixed-tap convolution of the case's width without missing
// values. The ratios are the figures to compare; absolute times depend on the machine.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <vector>

#include "nolt-server/src/chart/banded_columns.h"
#include "nolt-server/src/chart/bucket_envelopes.h"
#include "nolt-server/src/chart/buckets.h"
#include "nolt-server/src/chart/smoothed_series.h"
#include "nolt-server/src/chart/smoothing.h"
#include "nolt-server/src/chart/spacing_plan.h"

namespace {

using namespace nolt_server::chart;
using Clock = std::chrono::steady_clock;

constexpr std::size_t points = 1'000'000;

// Every case allocates its result arrays (8 MB each). glibc would hand the freed memory back to
// the kernel between runs and fault it in again, and a page fault costs tens of microseconds on
// a virtual machine: the cases would time the page faults. A steady server reuses its heap, so
// the benchmark keeps freed memory in the heap as well.
const bool heap_kept = [] {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

struct Data {
  std::vector<double> steps;      // 0, 1, 2, ...
  std::vector<double> irregular;  // timestamps with irregular gaps
  std::vector<double> grouped;    // timestamps in groups of 1000 equal values
  std::vector<double> y;
  std::vector<double> y_sparse_nan;  // a NaN every 100 points
};

const Data& data() {
  static const Data d = [] {
    Data out;
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<float> value(-100, 100);
    double t = 1.7e12;
    for (std::size_t i = 0; i < points; ++i) {
      out.steps.push_back(static_cast<double>(i));
      t += static_cast<double>(1 + rng() % 5000);
      out.irregular.push_back(t);
      out.grouped.push_back(1.7e12 + static_cast<double>(i / 1000) * 1000);
      out.y.push_back(value(rng));
      out.y_sparse_nan.push_back(i % 100 == 50 ? NAN : out.y.back());
    }
    return out;
  }();
  return d;
}

template <typename F>
double best_seconds(F&& run) {
  double best = 1e300;
  for (int rep = 0; rep < 15; ++rep) {
    const auto t0 = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

SmoothingParams params(std::uint32_t window, std::uint32_t poly, double alpha = 0.1) {
  ChartPlan plan;
  plan.window = window;
  plan.poly_order = poly;
  plan.alpha = alpha;
  return smoothing_params(plan);
}

double baseline_p() {
  static const double s = best_seconds([] {
    auto out = smooth_series(nolt::None, params(0, 0), {}, data().steps, data().y);
    benchmark::DoNotOptimize(out->data());
  });
  return s;
}

double baseline_x() {
  static const double s = best_seconds([] {
    const auto& x = data().irregular;
    std::vector<double> out(points);
    for (std::size_t i = 1; i < points; ++i) out[i] = std::exp((x[i] - x[i - 1]) * -1e-4);
    benchmark::DoNotOptimize(out.data());
  });
  return s;
}

double baseline_f(std::size_t taps) {
  static std::map<std::size_t, double> cache;
  if (const auto it = cache.find(taps); it != cache.end()) return it->second;
  const double s = best_seconds([taps] {
    const auto& y = data().y;
    std::vector<double> g(taps);
    for (std::size_t k = 0; k < taps; ++k) g[k] = 1.0 / static_cast<double>(k + 1);
    std::vector<double> out(points);
    for (std::size_t i = 0; i + taps <= points; ++i) {
      double acc = 0;
      for (std::size_t k = 0; k < taps; ++k) acc += g[k] * y[i + k];
      out[i] = acc;
    }
    benchmark::DoNotOptimize(out.data());
  });
  cache[taps] = s;
  return s;
}

// Runs the case and reports seconds per run as ratios to the named baselines.
template <typename F>
void measure(benchmark::State& state, F&& run, std::map<std::string, double> baselines) {
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    run();
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const double per_run = total / static_cast<double>(state.iterations());
  for (const auto& [name, seconds] : baselines) state.counters[name] = per_run / seconds;
}

void smooth_case(benchmark::State& state, nolt::SmoothingKind kind, SmoothingParams prm,
                 SpacingPlan spacing, const std::vector<double>& x, const std::vector<double>& y,
                 std::map<std::string, double> baselines) {
  measure(
      state,
      [&] {
        auto out = smooth_series(kind, prm, spacing, x, y);
        benchmark::DoNotOptimize(out->data());
      },
      std::move(baselines));
}

void BM_EmaP0Plain(benchmark::State& state) {
  smooth_case(state, nolt::Ema, params(0, 0), {SpacingMode::Plain, 1}, data().steps, data().y,
              {{"x_P", baseline_p()}});
}
BENCHMARK(BM_EmaP0Plain)->Unit(benchmark::kMillisecond);

void BM_TriangularP0Plain(benchmark::State& state) {
  smooth_case(state, nolt::Triangular, params(0, 0), {SpacingMode::Plain, 1}, data().steps,
              data().y, {{"x_P", baseline_p()}});
}
BENCHMARK(BM_TriangularP0Plain)->Unit(benchmark::kMillisecond);

void BM_EmaP0SpacedIrregular(benchmark::State& state) {
  const SpacingPlan plan = plan_spacing(nolt::Ema, true, data().irregular);
  smooth_case(state, nolt::Ema, params(0, 0), plan, data().irregular, data().y,
              {{"x_X", baseline_x()}});
}
BENCHMARK(BM_EmaP0SpacedIrregular)->Unit(benchmark::kMillisecond);

void BM_EmaP2Plain(benchmark::State& state) {
  smooth_case(state, nolt::Ema, params(0, 2), {SpacingMode::Plain, 1}, data().steps, data().y,
              {{"x_P", baseline_p()}});
}
BENCHMARK(BM_EmaP2Plain)->Unit(benchmark::kMillisecond);

void BM_TriangularP2Plain(benchmark::State& state) {
  smooth_case(state, nolt::Triangular, params(0, 2), {SpacingMode::Plain, 1}, data().steps,
              data().y, {{"x_P", baseline_p()}});
}
BENCHMARK(BM_TriangularP2Plain)->Unit(benchmark::kMillisecond);

void BM_GaussianUniform(benchmark::State& state) {
  const auto window = static_cast<std::uint32_t>(state.range(0));
  const SmoothingParams prm = params(window, 0);
  smooth_case(state, nolt::Gaussian, prm, {SpacingMode::Uniform, 1}, data().steps, data().y,
              {{"x_F", baseline_f(2 * prm.radius + 1)}});
}
BENCHMARK(BM_GaussianUniform)->Arg(20)->Arg(400)->Unit(benchmark::kMillisecond);

void BM_SavitzkyGolayUniformP2(benchmark::State& state) {
  const auto window = static_cast<std::uint32_t>(state.range(0));
  smooth_case(state, nolt::SavitzkyGolay, params(window, 2), {SpacingMode::Uniform, 1},
              data().steps, data().y, {{"x_P", baseline_p()}});
}
BENCHMARK(BM_SavitzkyGolayUniformP2)
    ->Arg(20)
    ->Arg(66)
    ->Arg(400)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond);

// Reported only: every window holds a NaN, so every interior point is a direct O(W) fit.
void BM_SavitzkyGolayW4096SparseNan(benchmark::State& state) {
  smooth_case(state, nolt::SavitzkyGolay, params(4096, 2), {SpacingMode::Uniform, 1}, data().steps,
              data().y_sparse_nan, {{"x_P", baseline_p()}});
}
BENCHMARK(BM_SavitzkyGolayW4096SparseNan)->Iterations(1)->Unit(benchmark::kMillisecond);

// Reported only: O(window) per point by design.
void BM_GaussianSpacedGroupsOf1000(benchmark::State& state) {
  const SpacingPlan plan = plan_spacing(nolt::Gaussian, true, data().grouped);
  smooth_case(state, nolt::Gaussian, params(20, 0), plan, data().grouped, data().y,
              {{"x_P", baseline_p()}});
}
BENCHMARK(BM_GaussianSpacedGroupsOf1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// 8 series of 125,000 points: plan, envelopes and banded assembly.
void banded_case(benchmark::State& state, bool steps_axis) {
  std::vector<SmoothedSeries> series(8);
  const auto& src_x = steps_axis ? data().steps : data().irregular;
  for (std::size_t s = 0; s < series.size(); ++s) {
    auto& row = series[s];
    for (std::size_t i = 0; i < points / 8; ++i) {
      // Steps: every series at the same steps; timestamps: interleaved, distinct across series.
      row.x.push_back(steps_axis ? src_x[i] : src_x[i * 8 + s]);
      row.values.push_back(data().y[i * 8 + s]);
    }
    row.kinds.assign(row.x.size(), 0);
  }
  ChartPlan plan;
  plan.steps_axis = steps_axis;
  plan.target_resolution = 1000;
  measure(state,
          [&] {
            std::vector<std::span<const double>> xs;
            double lo = INFINITY;
            double hi = -INFINITY;
            for (const auto& s : series) {
              xs.emplace_back(s.x);
              lo = std::min(lo, s.x.front());
              hi = std::max(hi, s.x.back());
            }
            const BucketSpec spec = plan_log_buckets(xs, plan, lo, hi);
            const BucketEnvelopes env = bucket_envelopes(xs, spec, steps_axis);
            auto chart = assemble_banded_columns(series, env, false);
            benchmark::DoNotOptimize(chart.x_values.data());
          },
          {{"x_P", baseline_p()}});
}

void BM_BandedSteps(benchmark::State& state) {
  banded_case(state, true);
}
BENCHMARK(BM_BandedSteps)->Unit(benchmark::kMillisecond);

void BM_BandedTimestamps(benchmark::State& state) {
  banded_case(state, false);
}
BENCHMARK(BM_BandedTimestamps)->Unit(benchmark::kMillisecond);

}  // namespace
