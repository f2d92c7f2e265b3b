// execute_chart_query on 100 cached series of 100,000 points each at target resolution 1000, one
// thread: a first (full) answer, an unchanged answer, a delta after 1,000 points were appended to
// every series, and the unchanged answer audited; each also smoothed (Ema). The grown chart is
// bucketed and its range moved, so its delta path answers in full and only the unchanged
// answer, a delta from the last column, takes the audit's rebuild. Counters as in the
// assembly benchmark: x_scan, the CPU time over a raw scan of the same points run just before
// each iteration, so that both see the machine alike (x_best_scan: over the best of 9 scans);
// mem_cache, the peak extra heap over the series cache's estimate of the chart's series. outside:
// the share of the CPU time spent outside preparing and assembling the rows, or reading them in
// place (lineage, delta planning, digests, the audit, answer encoding), timed on the same
// inputs in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/chart_bench_data.h"
#include "bench/heap_counter.h"
#include "nolt-server/src/chart/assemble.h"
#include "nolt-server/src/chart/chart_plan.h"
#include "nolt-server/src/chart/prepare_assemble.h"
#include "nolt-server/src/chart/row_buffers.h"
#include "nolt-server/src/query/chart_execution.h"
#include "nolt-server/src/query/lineage.h"

namespace {

using namespace nolt_bench;
using nolt_server::caches::CachedSeriesPtr;
using nolt_server::query::execute_chart_query;

constexpr std::size_t appended_points = 1'000;

// The same series with 1,000 newer points each, as a cache that extended its copies serves them.
const std::vector<nolt_server::caches::CachedSeriesPtr>& grown_series() {
  static const std::vector<nolt_server::caches::CachedSeriesPtr> grown = [] {
    std::vector<nolt_server::caches::CachedSeriesPtr> out;
    for (std::size_t s = 0; s < series_count; ++s) {
      const auto& old = *data().series[s];
      auto series = std::make_shared<nolt_server::caches::CachedSeries>(old);
      for (auto p : bench_points(s, points_per_series, points_per_series + appended_points)) {
        p.inserted_ms += 10'000'000;
        series->points.push_back(p);
      }
      series->newest_inserted_ms = series->points.back().inserted_ms;
      out.push_back(std::move(series));
    }
    return out;
  }();
  return grown;
}

enum class Answer { full, unchanged, delta, audited };

// One first pass of preparation and assembly as the execution runs it, with the frontiers the
// request's lineage gives: read in place where it can be, else from prepared rows.
double prepare_and_assemble_seconds(
    const nolt::ChartRequest& request,
    const std::vector<nolt_server::caches::CachedSeriesPtr>& series) {
  using namespace nolt_server::query;
  std::vector<nolt_server::caches::SeriesLineage> lineages;
  std::vector<nolt_server::chart::RawSeries> raw;
  for (const auto& s : series) {
    lineages.push_back(s->lineage());
    raw.emplace_back(s->points);
  }
  const bool usable = request.has_cache_state() && !request.cache_state().frontiers().empty();
  const auto lineage =
      read_chart_lineage(request, lineages, usable ? &request.cache_state().frontiers() : nullptr);
  const auto* frontiers =
      lineage.outcome == LineageOutcome::complete ? &lineage.frontiers : nullptr;
  const auto plan = nolt_server::chart::build_chart_plan(request);
  const double t0 = cpu_seconds();
  if (frontiers == nullptr && !plan.pins_spacing) {
    benchmark::DoNotOptimize(
        nolt_server::chart::prepare_and_assemble_chart(request, plan, raw, nullptr));
    return cpu_seconds() - t0;
  }
  if (frontiers != nullptr) {
    auto in_place =
        nolt_server::chart::read_chart_in_place(request, plan, raw, nullptr, *frontiers);
    if (in_place) {
      const double t = cpu_seconds() - t0;
      benchmark::DoNotOptimize(in_place);
      return t;
    }
  }
  auto rows = nolt_server::chart::prepare_chart_series(request, plan, raw, nullptr, frontiers,
                                                       false, nullptr);
  benchmark::DoNotOptimize(nolt_server::chart::assemble_chart_series(rows->rows, plan));
  const double t = cpu_seconds() - t0;
  nolt_server::chart::chart_row_buffers().give_back(rows->rows);  // as the execution does
  return t;
}

void query_case(benchmark::State& state, Answer answer, bool smoothed) {
  const Data& d = data();
  nolt::ChartRequest request = d.request;
  request.set_target_resolution(1000);
  if (smoothed) {
    request.mutable_smoothing()->set_algorithm(nolt::Ema);
    request.mutable_smoothing()->set_alpha(0.1);
  }
  const double scan = raw_scan_seconds();
  const auto first = execute_chart_query(request, d.series, nullptr, false);
  if (!first) {
    state.SkipWithError(first.error().message.c_str());
    return;
  }
  if (answer != Answer::full) {
    auto* cache = request.mutable_cache_state();
    *cache->mutable_frontiers() = first->answer.frontiers();
    cache->set_held_series(static_cast<std::uint32_t>(first->answer.series_size()));
  }
  const auto& series = answer == Answer::delta ? grown_series() : d.series;
  const bool audit = answer == Answer::audited;
  // One run first: a steady server reuses its heap, the first run of a process faults it in.
  benchmark::DoNotOptimize(execute_chart_query(request, series, nullptr, audit));
  double total = 0, inside = 0, scans = 0;
  std::int64_t peak = 0;
  int delta_answers = 0;
  for (auto _ : state) {
    const double scan_start = cpu_seconds();
    raw_scan();
    scans += cpu_seconds() - scan_start;
    start_heap_count();
    const double t0 = cpu_seconds();
    auto out = execute_chart_query(request, series, nullptr, audit);
    total += cpu_seconds() - t0;
    benchmark::DoNotOptimize(out);
    if (!out) {
      stop_heap_count();
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    delta_answers += out->answer.delta() ? 1 : 0;
    out = {};
    peak = std::max(peak, stop_heap_count());
    inside += prepare_and_assemble_seconds(request, series);
  }
  // A bucketed chart whose range grew changes its layout: the delta path answers in full.
  state.counters["delta_form"] = delta_answers / static_cast<double>(state.iterations());
  state.counters["x_scan"] = total / scans;
  state.counters["x_best_scan"] = total / static_cast<double>(state.iterations()) / scan;
  state.counters["outside"] = 1.0 - inside / total;
  state.counters["mem_cache"] =
      static_cast<double>(peak) / cache_estimate_bytes(series_count, points_per_series);
}

void BM_ChartQueryFull(benchmark::State& s) {
  query_case(s, Answer::full, false);
}
void BM_ChartQueryUnchanged(benchmark::State& s) {
  query_case(s, Answer::unchanged, false);
}
void BM_ChartQueryDelta(benchmark::State& s) {
  query_case(s, Answer::delta, false);
}
void BM_ChartQueryAudited(benchmark::State& s) {
  query_case(s, Answer::audited, false);
}
void BM_ChartQueryFullEma(benchmark::State& s) {
  query_case(s, Answer::full, true);
}
void BM_ChartQueryUnchangedEma(benchmark::State& s) {
  query_case(s, Answer::unchanged, true);
}
void BM_ChartQueryDeltaEma(benchmark::State& s) {
  query_case(s, Answer::delta, true);
}
void BM_ChartQueryAuditedEma(benchmark::State& s) {
  query_case(s, Answer::audited, true);
}
BENCHMARK(BM_ChartQueryFull)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ChartQueryUnchanged)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ChartQueryDelta)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ChartQueryAudited)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChartQueryFullEma)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ChartQueryUnchangedEma)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ChartQueryDeltaEma)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ChartQueryAuditedEma)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
