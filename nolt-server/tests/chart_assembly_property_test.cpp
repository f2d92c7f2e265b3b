// Properties of preparation and assembly over random charts: layouts stay consistent, values
// leave as 32-bit floats or the canonical NaN, the contiguous grid shortcut agrees with the
// general merge, and the delta road holds: rebuilding the client's previous chart from the new
// data reproduces it bit for bit, and no column before first_changed_grid_column differs.
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "nolt-server/src/chart/assemble.h"
#include "nolt-server/src/chart/bucket_envelopes.h"
#include "nolt-server/src/chart/buckets.h"
#include "nolt-server/src/chart/chart_plan.h"
#include "nolt-server/src/chart/delta_columns.h"
#include "nolt-server/src/chart/dense_grid.h"
#include "nolt-server/src/chart/numeric.h"
#include "nolt-server/src/chart/prepare.h"
#include "nolt-server/src/chart/unchanged_columns.h"
#include "nolt-server/tests/chart_support/random_chart.h"
#include "nolt-server/tests/chart_support/same_chart.h"

namespace nolt_server::chart {
namespace {

using nolt_server::chart::ComputedChart;
using nolt_server::chart::ComputedSeries;
using nolt_server::clickhouse::VersionedRawPoint;
using Points = std::vector<VersionedRawPoint>;

using test::expect_same_chart;
using test::random_chart;
using test::RandomChart;
// The generator's own watermark, so that a frontier set to it separates the old points from the
// later ones exactly as the generated chart does.
constexpr std::int64_t watermark = test::kRandomChartWatermark;

// Comparing bits lets equal NaNs match and tells +0 from -0, neither of which == does.
std::uint64_t bits(double v) {
  return std::bit_cast<std::uint64_t>(v);
}

// A column beyond the array reads as the canonical NaN, so an absent optional array and one full
// of NaN look alike.
double at(const std::vector<double>& v, std::size_t j) {
  return j < v.size() ? v[j] : canonical_nan;
}

std::vector<RawSeries> raw_of(const std::vector<Points>& points) {
  return {points.begin(), points.end()};
}

// Failures are recorded with EXPECT because googletest's fatal checks cannot be used in a function
// that returns a value. A failed preparation yields no rows, and the caller carries on with an
// empty chart.
std::vector<SmoothedSeries> prepare_or_fail(const RandomChart& c, const ChartPlan& plan,
                                            const std::vector<Points>& points,
                                            const std::vector<SeriesFrontier>* frontiers,
                                            bool as_of_frontier,
                                            const std::vector<PinnedSpacing>* pinned) {
  const auto raw = raw_of(points);
  auto rows =
      prepare_chart_series(c.request, plan, raw, nullptr, frontiers, as_of_frontier, pinned);
  EXPECT_TRUE(rows.has_value());
  if (!rows) return {};
  EXPECT_TRUE(rows->matched);
  return std::move(rows->rows);
}

// Checks what holds for any assembled chart, whatever the input: lengths that fit the columns,
// ordered x, canonical NaNs and well-formed markers. The size checks are fatal so that a short
// array is reported before later steps rely on it.
void expect_consistent(const ComputedChart& chart, std::size_t nseries) {
  const std::size_t n = chart.x_values.size();
  ASSERT_EQ(chart.series.size(), nseries);
  ASSERT_EQ(chart.xr_min.size(), n);
  ASSERT_EQ(chart.xr_max.size(), n);
  // Strictly less, not less or equal: rows that share an x value must have been merged into one
  // column.
  for (std::size_t j = 1; j < n; ++j) {
    EXPECT_TRUE(total_order_less(chart.x_values[j - 1], chart.x_values[j])) << "column " << j;
  }
  for (double v : chart.xr_min) EXPECT_TRUE(!std::isnan(v) || bits(v) == canonical_nan_bits);
  for (double v : chart.xr_max) EXPECT_TRUE(!std::isnan(v) || bits(v) == canonical_nan_bits);
  for (const ComputedSeries& s : chart.series) {
    EXPECT_EQ(s.values.size(), n);
    // Optional arrays are all or nothing: either empty or one entry per column. The two band
    // arrays must also be present together.
    EXPECT_TRUE(s.raw_values.empty() || s.raw_values.size() == n);
    EXPECT_TRUE(s.band_min.empty() || s.band_min.size() == n);
    EXPECT_EQ(s.band_min.size(), s.band_max.size());
    for (const auto* array : {&s.values, &s.raw_values, &s.band_min, &s.band_max}) {
      for (double v : *array) {
        if (std::isnan(v)) {
          EXPECT_EQ(bits(v), canonical_nan_bits);
        } else {
          // The trip through float keeps the bits only if the value was already a 32-bit float:
          // 0.5 survives, the double 0.1 does not. Infinity would survive too, hence the separate
          // finite check.
          EXPECT_EQ(bits(static_cast<double>(static_cast<float>(v))), bits(v));
          EXPECT_TRUE(std::isfinite(v));
        }
      }
    }
    // Fatal, as the loop below uses one index for both arrays.
    ASSERT_EQ(s.nan_positions.size(), s.nan_kinds.size());
    for (std::size_t k = 0; k < s.nan_positions.size(); ++k) {
      EXPECT_LT(s.nan_positions[k], n);
      if (k > 0) {
        // Strictly ascending positions also mean that no column carries two markers.
        EXPECT_LT(s.nan_positions[k - 1], s.nan_positions[k]);
      }
      EXPECT_TRUE(s.nan_kinds[k] >= 1 && s.nan_kinds[k] <= 4);
    }
  }
}

// What the client sees of column j of a series: shown, raw and band values and the marker.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t> column_of(
    const ComputedSeries& s, std::size_t j) {
  // Zero stands for no marker, since real kinds begin at 1. A position without a kind counts as
  // kind 1, the same rule the series digest follows.
  std::uint32_t kind = 0;
  for (std::size_t k = 0; k < s.nan_positions.size(); ++k) {
    if (s.nan_positions[k] == j) kind = k < s.nan_kinds.size() ? s.nan_kinds[k] : 1;
  }
  const double shown = at(s.values, j);
  double lo = at(s.band_min, j), hi = at(s.band_max, j);
  // A band equal to the shown value does not travel.
  if (bits(lo) == bits(shown) && bits(hi) == bits(shown)) lo = hi = canonical_nan;
  // Raw values matter only where a finite value is shown. Elsewhere both sides are set to NaN, so
  // a difference there is not reported.
  const double raw = std::isfinite(shown) ? at(s.raw_values, j) : canonical_nan;
  return {bits(shown), bits(raw), bits(lo), bits(hi), kind};
}

// The first column that may differ, by the layouts on both sides, as the chart road finds it:
// the interpolation anchors first, since the unchanged-column count sees only marks and an
// interpolated band column moves with its neighbours.
std::uint64_t candidate_column(std::vector<SmoothedSeries> rows, const ChartPlan& plan) {
  // The rows come in by value because marking the anchors changes them. The caller goes on to read
  // the original change marks, which must stay untouched.
  if (plan.smoothing_active) mark_interpolation_anchors(rows);
  return candidate_delta_column(rows, plan);
}

// Runs both stages on 3000 random charts: the prepared rows are checked first, then the chart
// assembled from them. The fixed seed makes a failing round repeatable.
TEST(ChartAssemblyProperty, LayoutsAreConsistent) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 3000; ++round) {
    const RandomChart c = random_chart(rng);
    const ChartPlan plan = build_chart_plan(c.request);
    const auto rows = prepare_or_fail(c, plan, c.all_points, nullptr, false, nullptr);
    for (const auto& r : rows) {
      const std::size_t n = r.x.size();
      ASSERT_EQ(r.values.size(), n);
      ASSERT_EQ(r.kinds.size(), n);
      ASSERT_EQ(r.change_marks.size(), n);
      // Raw values are kept beside the shown ones only when smoothing is active; otherwise the
      // array must be empty.
      ASSERT_EQ(r.raw_values.size(), plan.smoothing_active ? n : 0);
      // Within one row equal neighbours are still allowed. Only the merged columns have to be
      // strictly increasing.
      EXPECT_TRUE(std::is_sorted(r.x.begin(), r.x.end(), total_order_less));
    }
    expect_consistent(assemble_chart_series(rows, plan), rows.size());
  }
}

// The series are runs of consecutive integers, the input on which the shortcut applies. Both plans
// get the same arrays and extent, so the two ways of building the grid must give the same columns,
// or both give none.
TEST(ChartAssemblyProperty, ContiguousShortcutEqualsTheGeneralMerge) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::vector<double>> series(1 + rng() % 4);
    for (auto& s : series) {
      // The cast to a signed type comes before the subtraction, so starts run from -10 to 29
      // without wrapping. Lengths run from 0 to 29, so empty, overlapping and separate runs all
      // occur.
      const auto start = static_cast<std::int64_t>(rng() % 40) - 10;
      const std::size_t n = rng() % 30;
      for (std::size_t i = 0; i < n; ++i)
        s.push_back(static_cast<double>(start + static_cast<std::int64_t>(i)));
    }
    std::vector<std::span<const double>> xs(series.begin(), series.end());
    const auto [lo, hi] = x_extent(xs);
    // All generated x are finite, so a non-finite bound means that every series is empty and there
    // is nothing to plan.
    if (!std::isfinite(lo)) continue;
    ChartPlan shortcut;
    shortcut.steps_axis = true;
    shortcut.log_buckets = true;  // keeps the target as it is
    shortcut.target_resolution = static_cast<std::uint32_t>(rng() % 80);
    // The general plan is a copy with one flag changed, so any difference in the grids comes from
    // steps_axis alone.
    ChartPlan general = shortcut;
    general.steps_axis = false;
    EXPECT_EQ(plan_dense_step_grid(xs, shortcut, lo, hi), plan_dense_step_grid(xs, general, lo, hi))
        << "round " << round;
  }
}

// Each round prepares the data three times: from the old points, from all points as of the
// frontier, and from all points as they are now. The second must reproduce the first chart, and
// the third may differ from it only at or after the candidate column.
TEST(ChartAssemblyProperty, RebuildReproducesThePreviousChartAndDeltasStartInTime) {
  std::mt19937_64 rng(23);
  // Counts the comparisons really made, because many rounds leave early through a continue.
  int checked_columns = 0;
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const RandomChart c = random_chart(rng);
    const ChartPlan plan = build_chart_plan(c.request);
    const auto old_rows = prepare_or_fail(c, plan, c.old_points, nullptr, false, nullptr);
    const ComputedChart old_chart = assemble_chart_series(old_rows, plan);

    const std::vector<SeriesFrontier> frontiers(c.all_points.size(), {true, watermark});
    // The spacing used for the old chart is recorded per row and handed to the rebuild when the
    // plan pins it. Otherwise the newer points could lead to another spacing and so to other
    // smoothed values.
    std::vector<PinnedSpacing> pinned;
    for (const auto& r : old_rows) pinned.push_back({r.tag, r.series_index, r.spacing});
    const auto rebuilt = prepare_or_fail(c, plan, c.all_points, &frontiers, true,
                                         plan.pins_spacing ? &pinned : nullptr);
    expect_same_chart(assemble_chart_series(rebuilt, plan), old_chart);

    // The same frontiers are passed, but no longer as a cut-off: all points are kept, and the rows
    // can still tell held points from new ones.
    const auto new_rows = prepare_or_fail(c, plan, c.all_points, &frontiers, false, nullptr);
    const ComputedChart new_chart = assemble_chart_series(new_rows, plan);
    // A delta needs the held rows smoothed as before; otherwise the answer is full.
    std::map<std::pair<std::string, std::uint64_t>, std::size_t> old_index;
    // Rows are matched by tag and series index, not by position, since a series that appears only
    // in the new data shifts the rows after it.
    for (std::size_t k = 0; k < old_rows.size(); ++k) {
      old_index[{old_rows[k].tag, old_rows[k].series_index}] = k;
    }
    bool same_spacing = true;
    for (const auto& r : new_rows) {
      const auto it = old_index.find({r.tag, r.series_index});
      // A changed spacing can alter smoothed values in any column, so the promise about early
      // columns does not apply to that round.
      if (it != old_index.end() && !(old_rows[it->second].spacing == r.spacing)) {
        same_spacing = false;
      }
    }
    // The client holds one series per old row; another count of held rows answers in full.
    const auto held_rows = std::count_if(new_rows.begin(), new_rows.end(), [](const auto& r) {
      // A row counts as held if it has old points, or if it is empty now but had some before. The
      // old chart still has a series for the latter, so leaving it out would upset the count.
      return r.old_point_count > 0 || (r.x.empty() && r.has_old_points);
    });
    if (!same_spacing || static_cast<std::size_t>(held_rows) != old_rows.size()) continue;
    const auto c_col = candidate_column(new_rows, plan);
    ASSERT_LE(c_col, old_chart.x_values.size());
    if (c_col > new_chart.x_values.size()) continue;  // answered in full
    for (std::size_t j = 0; j < c_col; ++j) {
      ASSERT_EQ(bits(old_chart.x_values[j]), bits(new_chart.x_values[j])) << "column " << j;
      for (std::size_t k = 0; k < new_rows.size(); ++k) {
        // A row without held points travels whole.
        const auto& marks = new_rows[k].change_marks;
        // all_of is also true for an empty list, so a row without any points is passed over here
        // as well.
        if (std::all_of(marks.begin(), marks.end(), [](std::uint8_t m) { return m == mark_new; })) {
          continue;
        }
        const auto it = old_index.find({new_rows[k].tag, new_rows[k].series_index});
        // A row with a mark other than mark_new has held points, so it must have a partner among
        // the old rows; the next check dereferences the iterator.
        ASSERT_NE(it, old_index.end());
        EXPECT_EQ(column_of(old_chart.series[it->second], j), column_of(new_chart.series[k], j))
            << "column " << j << " of row " << k << " (c " << c_col << ")";
        // Counts one for each pair of row and column, not one for each column.
        ++checked_columns;
      }
    }
  }
  // Without this floor the test could pass although almost every round was skipped, for example
  // after a change to the random charts.
  EXPECT_GT(checked_columns, 1000);
}

}  // namespace
}  // namespace nolt_server::chart
