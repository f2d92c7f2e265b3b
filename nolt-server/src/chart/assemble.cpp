/*
 * Lays the rows of a chart out on one column axis and narrows their values to 32-bit precision.
 * The layout tries the dense grid first, then plans buckets, and uses band columns only when a
 * wide bucket has a finite x range to show. The entry points differ in how rows are read and in
 * which values still need narrowing afterwards. Envelopes leave through a parameter that is
 * cleared first, so they are set after a call only if buckets were planned.
 */
#include "nolt-server/src/chart/assemble.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "nolt-server/src/chart/banded_columns.h"
#include "nolt-server/src/chart/bucket_envelopes.h"
#include "nolt-server/src/chart/buckets.h"
#include "nolt-server/src/chart/dense_grid.h"
#include "nolt-server/src/chart/exact_columns.h"
#include "nolt-server/src/chart/numeric.h"

namespace nolt_server::chart {
namespace {

constexpr double float_max = 3.4028234663852886e38;

// The result is empty when a row turns out not to be intact. banded_layout reports which path ran,
// because the caller's narrowing depends on it.
template <typename Row>
std::optional<ComputedChart> lay_out(std::span<const Row> series, const ChartPlan& plan,
                                     std::optional<BucketEnvelopes>& envelopes,
                                     bool& banded_layout) {
  banded_layout = false;
  std::vector<std::span<const double>> xs;
  xs.reserve(series.size());
  for (const Row& s : series) xs.push_back(s.xs());
  const auto [x_min, x_max] = x_extent(xs);
  // Without a finite x extent there is no axis to plan; one empty series per row keeps series and
  // row indexes aligned.
  if (!std::isfinite(x_min) || !std::isfinite(x_max)) {
    ComputedChart chart;
    chart.series.resize(series.size());
    return chart;
  }
  if (auto grid = plan_dense_step_grid(xs, plan, x_min, x_max)) {
    return bucket_rows(std::span<const double>(*grid), series, plan.smoothing_active);
  }
  const BucketSpec spec = plan_log_buckets(xs, plan, x_min, x_max);
  // env refers into the caller's optional, which must stay untouched until the layout is done.
  const BucketEnvelopes& env = envelopes.emplace(bucket_envelopes(xs, spec, plan.steps_axis));
  bool banded = false;
  // One such bucket is enough. A wide bucket without a finite minimum gets no band column, so it
  // does not call for the banded layout.
  for (std::size_t b = 0; b < env.wide.size() && !banded; ++b) {
    banded = env.wide[b] != 0 && std::isfinite(env.env_min[b]);
  }
  if (!banded)
    return bucket_rows(std::span<const double>(env.exact_x), series, plan.smoothing_active);
  banded_layout = true;
  return assemble_banded_rows(series, env, plan.smoothing_active);
}

// narrow_exact: narrow the values of exact columns as well as those of band columns.
template <typename Row>
std::optional<ComputedChart> lay_out_in_place(std::span<const Row> rows, const ChartPlan& plan,
                                              std::optional<BucketEnvelopes>& envelopes,
                                              bool narrow_exact) {
  // Drops what an earlier call left, since the dense and empty paths never write to it.
  envelopes.reset();
  bool banded_layout = false;
  auto chart = lay_out(rows, plan, envelopes, banded_layout);
  // Band columns can hold means or interpolated values computed in 64 bits, so they are narrowed
  // whatever narrow_exact says.
  if (chart && (banded_layout || narrow_exact)) finish_chart_values(*chart);
  return chart;
}

void narrow_all(std::vector<double>& values) {
  for (double& v : values) v = narrow_chart_value(v);
}

}  // namespace

double narrow_chart_value(double v) {
  // Handled first because clamp would let a NaN through with its own bits.
  if (std::isnan(v)) return canonical_nan;
  // Clamping before the cast keeps large values finite: 1e300 and infinity both become float_max,
  // while 0.1 becomes about 0.100000001.
  return static_cast<double>(static_cast<float>(std::clamp(v, -float_max, float_max)));
}

ComputedChart assemble_chart_series(std::span<const SmoothedSeries> series, const ChartPlan& plan) {
  std::optional<BucketEnvelopes> envelopes;
  return assemble_chart_series(series, plan, envelopes);
}

ComputedChart assemble_chart_series(std::span<const SmoothedSeries> series, const ChartPlan& plan,
                                    std::optional<BucketEnvelopes>& envelopes) {
  envelopes.reset();
  std::vector<PreparedRowView> rows;
  rows.reserve(series.size());
  for (const SmoothedSeries& s : series) rows.push_back({&s});
  bool banded_layout = false;
  // The dereference needs prepared rows to yield a chart each time; the empty result is meant for
  // rows read in place.
  ComputedChart chart =
      *lay_out(std::span<const PreparedRowView>(rows), plan, envelopes, banded_layout);
  // Output series k comes from row k, so the index is enough to give it its identity.
  for (std::size_t k = 0; k < chart.series.size() && k < series.size(); ++k) {
    auto& out = chart.series[k];
    out.label = series[k].label;
    out.run_id = series[k].run_id;
    out.xnan_count = series[k].xnan_count;
  }
  finish_chart_values(chart);
  return chart;
}

std::optional<ComputedChart> assemble_cached_rows(std::span<const CachedRowView> rows,
                                                  const ChartPlan& plan,
                                                  std::optional<BucketEnvelopes>& envelopes) {
  // On exact columns every value is a cached 32-bit float or the canonical NaN: already narrow.
  return lay_out_in_place(rows, plan, envelopes, false);
}

std::optional<ComputedChart> assemble_cached_rows(std::span<const SmoothedCachedRowView> rows,
                                                  const ChartPlan& plan,
                                                  std::optional<BucketEnvelopes>& envelopes) {
  // Unlike cached floats, smoothed values may need narrowing on exact columns too.
  return lay_out_in_place(rows, plan, envelopes, true);
}

// Narrowing a value twice changes nothing, so a chart that is already narrow may pass through
// again.
void finish_chart_values(ComputedChart& chart) {
  for (auto& out : chart.series) {
    narrow_all(out.values);
    narrow_all(out.raw_values);
    narrow_all(out.band_min);
    narrow_all(out.band_max);
  }
  // X ranges keep their 64-bit values; only their NaN bits are made uniform, as bitwise digests
  // and comparisons need.
  canonicalize_nans(chart.xr_min);
  canonicalize_nans(chart.xr_max);
}

}  // namespace nolt_server::chart
