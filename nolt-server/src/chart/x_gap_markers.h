// Markers of a computed series: at most one per column, the smallest kind winning, with the
// x gaps (points dropped for an unusable x) marked on the column nearest to each gap position.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nolt-server/src/chart/chart_delta.h"

namespace nolt_server::chart {

struct ColumnMarker {
  std::uint32_t column = 0;
  std::uint32_t kind = 0;
};

// Completes series.nan_positions and series.nan_kinds from `markers` (any order) and the x gap
// positions, against the ascending column list.
void attach_x_gap_markers(std::vector<ColumnMarker> markers,
                          std::span<const double> x_gap_positions, std::span<const double> columns,
                          ComputedSeries& series);

}  // namespace nolt_server::chart
