#include "chart/exact_columns.h"

#include <algorithm>
#include <cmath>

#include "chart/numeric.h"
#include "chart/x_gap_markers.h"

namespace nolt::chart {
namespace {

bool any_finite(const std::vector<double>& v) {
  return std::any_of(v.begin(), v.end(), [](double d) { return std::isfinite(d); });
}

// Walks one row into its columns; true when some column got a second point.
bool align_row(std::span<const double> columns, const SmoothedSeries& s, bool smoothing_active,
               nolt::chart_delta::ComputedSeries& out) {
  const std::size_t n = columns.size();
  out.values.assign(n, canonical_nan);
  if (smoothing_active) out.raw_values.assign(n, canonical_nan);
  out.band_min.assign(n, canonical_nan);
  out.band_max.assign(n, canonical_nan);
  const bool with_raw = smoothing_active && s.raw_values.size() >= s.x.size();
  const std::size_t points = std::min({s.x.size(), s.values.size(), s.kinds.size()});
  std::vector<ColumnMarker> markers;
  bool banded = false;
  std::size_t g = 0;
  for (std::size_t i = 0; i < points && n > 0; ++i) {
    while (g < n && s.x[i] > columns[g]) ++g;
    if (g == n) break;
    if (s.kinds[i] != 0) {
      markers.push_back({static_cast<std::uint32_t>(g), s.kinds[i]});
      continue;
    }
    const double shown = canonical(s.values[i]);
    const double raw = with_raw ? canonical(s.raw_values[i]) : shown;
    if (std::isfinite(out.values[g])) {
      const double prev = smoothing_active ? out.raw_values[g] : out.values[g];
      double& lo = out.band_min[g];
      double& hi = out.band_max[g];
      lo = std::min(raw, std::isfinite(lo) ? lo : prev);
      hi = std::max(raw, std::isfinite(hi) ? hi : prev);
      banded = true;
    }
    out.values[g] = shown;
    if (smoothing_active) out.raw_values[g] = raw;
  }
  attach_x_gap_markers(std::move(markers), s.x_gap_positions, columns, out);
  return banded;
}

}  // namespace

nolt::chart_delta::ComputedChart bucket_values(std::span<const double> columns,
                                               std::span<const SmoothedSeries> series,
                                               bool smoothing_active) {
  nolt::chart_delta::ComputedChart chart;
  chart.series.resize(series.size());
  bool banded = false;
  for (std::size_t k = 0; k < series.size(); ++k) {
    banded = align_row(columns, series[k], smoothing_active, chart.series[k]) || banded;
  }
  for (auto& out : chart.series) {
    if (banded) {
      const auto& source = smoothing_active ? out.raw_values : out.values;
      for (std::size_t g = 0; g < columns.size(); ++g) {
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
  chart.xr_min.assign(columns.size(), canonical_nan);
  chart.xr_max.assign(columns.size(), canonical_nan);
  return chart;
}

}  // namespace nolt::chart
