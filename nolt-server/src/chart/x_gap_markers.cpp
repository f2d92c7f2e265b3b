/*
 * Merges a series' own markers with markers for the x gaps and writes them out as two parallel
 * lists, one of columns and one of kinds. Each gap is first tied to its nearest column, then a
 * sort brings the markers of one column together so that a single pass can keep the first. With no
 * columns, the gaps are left out.
 */
#include "nolt-server/src/chart/x_gap_markers.h"

#include <algorithm>
#include <cmath>

namespace nolt_server::chart {

void attach_x_gap_markers(std::vector<ColumnMarker> markers,
                          std::span<const double> x_gap_positions, std::span<const double> columns,
                          ComputedSeries& series) {
  const std::size_t n = columns.size();
  if (n > 0) {
    const auto gap_kind = static_cast<std::uint32_t>(NanKind::nonfinite_x);
    for (const double p : x_gap_positions) {
      // For columns 10, 20, 30 and a gap at 15, j is 1 and both distances are 5, so column 0 gets
      // the marker.
      const auto j = static_cast<std::size_t>(std::lower_bound(columns.begin(), columns.end(), p) -
                                              columns.begin());
      std::size_t col = 0;
      if (j == n) {
        col = n - 1;
      } else if (j > 0) {
        // Ties go to the left column.
        col = std::fabs(columns[j] - p) >= std::fabs(columns[j - 1] - p) ? j - 1 : j;
      }
      markers.push_back({static_cast<std::uint32_t>(col), gap_kind});
    }
  }
  std::sort(markers.begin(), markers.end(), [](const ColumnMarker& a, const ColumnMarker& b) {
    return a.column != b.column ? a.column < b.column : a.kind < b.kind;
  });
  series.nan_positions.clear();
  series.nan_kinds.clear();
  for (const ColumnMarker& m : markers) {
    if (!series.nan_positions.empty() && series.nan_positions.back() == m.column) continue;
    series.nan_positions.push_back(m.column);
    series.nan_kinds.push_back(m.kind);
  }
}

}  // namespace nolt_server::chart
