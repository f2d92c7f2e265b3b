#include "nolt-server/src/chart/exact_columns.h"

#include <algorithm>
#include <cmath>

#include "nolt-server/src/chart/numeric.h"
#include "nolt-server/src/chart/x_gap_markers.h"

namespace nolt_server::chart {
namespace {

bool any_finite(const std::vector<double>& v) {
  return std::any_of(v.begin(), v.end(), [](double d) { return std::isfinite(d); });
}

// Band arrays are made when a row first needs them: most rows never do, and writing two NaN
// columns per row only to drop them again cost as much as the walk itself.
void open_band(std::size_t n, ComputedSeries& out) {
  if (out.band_min.size() == n) return;
  out.band_min.assign(n, canonical_nan);
  out.band_max.assign(n, canonical_nan);
}

struct RowWalk {
  bool banded = false;  // some column got a second point
  bool intact = true;   // every point was what the row's view expected
};

// Walks one row into its columns.
template <typename Row>
RowWalk align_row(std::span<const double> columns, const Row& s, bool smoothing,
                  ComputedSeries& out) {
  // Rows checked as they are walked are never smoothed; said so, the walk keeps no flag per
  // point.
  const bool smoothing_active = !Row::checked && smoothing;
  const std::size_t n = columns.size();
  out.values.assign(n, canonical_nan);
  if (smoothing_active) out.raw_values.assign(n, canonical_nan);
  const std::span<const double> raw_values = s.raw_values();
  const bool with_raw = smoothing_active && raw_values.size() >= s.x_count();
  const std::size_t points = s.size();
  std::vector<ColumnMarker> markers;
  RowWalk walk;
  std::size_t g = 0;
  std::size_t i = 0;
  for (; i < points && n > 0; ++i) {
    const double x = s.x(i);
    while (g < n && x > columns[g]) ++g;
    if (g == n) break;
    if constexpr (Row::checked) walk.intact &= s.holds(i);
    const std::uint8_t kind = s.kind(i);
    if (kind != 0) {
      markers.push_back({static_cast<std::uint32_t>(g), kind});
      continue;
    }
    const double shown = canonical(s.value(i));
    const double raw = with_raw ? canonical(raw_values[i]) : shown;
    if (std::isfinite(out.values[g])) {
      open_band(n, out);
      const double prev = smoothing_active ? out.raw_values[g] : out.values[g];
      double& lo = out.band_min[g];
      double& hi = out.band_max[g];
      lo = std::min(raw, std::isfinite(lo) ? lo : prev);
      hi = std::max(raw, std::isfinite(hi) ? hi : prev);
      walk.banded = true;
    }
    out.values[g] = shown;
    if (smoothing_active) out.raw_values[g] = raw;
  }
  if constexpr (Row::checked) {
    for (; i < points && walk.intact; ++i) walk.intact = s.holds(i);
  }
  attach_x_gap_markers(std::move(markers), s.x_gap_positions(), columns, out);
  return walk;
}

// A row read in place whose steps are columns g0 .. g0 + n - 1, one each. The columns of a chart
// of such rows are some of the rows' integer steps, ascending and distinct, so when the columns
// at both ends of the row are its first and last step, those between are the steps between.
// Its values go straight to their columns: no column search, and no column gets two points.
std::optional<RowWalk> align_row_by_index(std::span<const double> columns, const CachedRowView& s,
                                          ComputedSeries& out) {
  const std::size_t n = s.size();
  if (n == 0 || columns.empty()) return std::nullopt;
  const std::size_t g0 = static_cast<std::size_t>(
      std::lower_bound(columns.begin(), columns.end(), s.x(0)) - columns.begin());
  if (g0 + n > columns.size() || columns[g0] != s.x(0) || columns[g0 + n - 1] != s.x(n - 1)) {
    return std::nullopt;
  }
  out.values.assign(columns.size(), canonical_nan);
  double* const values = out.values.data() + g0;
  std::vector<ColumnMarker> markers;
  RowWalk walk;
  for (std::size_t i = 0; i < n; ++i) {
    walk.intact &= s.holds(i);
    const float f = s.points[i].value;
    if (std::isfinite(f)) [[likely]] {
      values[i] = f;
    } else {
      markers.push_back({static_cast<std::uint32_t>(g0 + i), value_kind(f)});
    }
  }
  attach_x_gap_markers(std::move(markers), s.x_gap_positions(), columns, out);
  return walk;
}

}  // namespace

template <typename Row>
std::optional<ComputedChart> bucket_rows(std::span<const double> columns,
                                         std::span<const Row> series, bool smoothing_active) {
  const std::size_t n = columns.size();
  ComputedChart chart;
  chart.series.resize(series.size());
  bool banded = false;
  for (std::size_t k = 0; k < series.size(); ++k) {
    if constexpr (requires { series[k].fill(); }) {
      if (!series[k].fill()) return std::nullopt;
    }
    std::optional<RowWalk> direct;
    if constexpr (Row::checked) direct = align_row_by_index(columns, series[k], chart.series[k]);
    const RowWalk walk =
        direct ? *direct : align_row(columns, series[k], smoothing_active, chart.series[k]);
    if (!walk.intact) return std::nullopt;
    banded = walk.banded || banded;
  }
  for (auto& out : chart.series) {
    if (banded) {
      // A column's single value is its band.
      const auto& source = smoothing_active ? out.raw_values : out.values;
      open_band(n, out);
      for (std::size_t g = 0; g < n; ++g) {
        if (!std::isfinite(out.band_min[g]) && std::isfinite(source[g])) {
          out.band_min[g] = out.band_max[g] = source[g];
        }
      }
    }
    // Assigned empty, not cleared, so their memory goes back at once.
    if (!banded || !any_finite(out.band_min)) {
      out.band_min = {};
      out.band_max = {};
    }
    if (!any_finite(out.raw_values)) out.raw_values = {};
  }
  chart.x_values.assign(columns.begin(), columns.end());
  chart.xr_min.assign(n, canonical_nan);
  chart.xr_max.assign(n, canonical_nan);
  return chart;
}

template std::optional<ComputedChart> bucket_rows(std::span<const double>,
                                                  std::span<const PreparedRowView>, bool);
template std::optional<ComputedChart> bucket_rows(std::span<const double>,
                                                  std::span<const CachedRowView>, bool);
template std::optional<ComputedChart> bucket_rows(std::span<const double>,
                                                  std::span<const SmoothedCachedRowView>, bool);

ComputedChart bucket_values(std::span<const double> columns, std::span<const SmoothedSeries> series,
                            bool smoothing_active) {
  std::vector<PreparedRowView> rows;
  rows.reserve(series.size());
  for (const SmoothedSeries& s : series) rows.push_back({&s});
  return *bucket_rows(columns, std::span<const PreparedRowView>(rows), smoothing_active);
}

}  // namespace nolt_server::chart
