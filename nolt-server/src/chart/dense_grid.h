// The dense x grid of a chart: every distinct x value a column, when the chart is small enough
// for its target resolution; and the first column of a previous dense grid that newer points
// change. Equal x values are one column; order is the IEEE total order, so -0 comes before +0 and
// the value kept for a column does not depend on the input order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "nolt-server/src/chart/buckets.h"
#include "nolt-server/src/chart/chart_plan.h"
#include "nolt-server/src/chart/unchanged_columns.h"

namespace nolt_server::chart {

// xs: each ascending. All their values ascending, equal values once.
std::vector<double> sorted_unique_x(XArrays xs);

// Every integer of each inclusive range, in range order; a range ending below its start gives
// nothing.
std::vector<double> expand_step_ranges(
    std::span<const std::pair<std::int64_t, std::int64_t>> ranges);

// The smallest first and the largest last x over the non-empty arrays; (+inf, -inf) when there
// are none.
std::pair<double, double> x_extent(XArrays xs);

// The grid, or none when the chart must be bucketed. x_min, x_max: the smallest first and the
// largest last x over xs.
std::optional<std::vector<double>> plan_dense_step_grid(XArrays xs, const ChartPlan& plan,
                                                        double x_min, double x_max);

// The number of leading columns of `previous` that no changed point touches. held: per series,
// some mark is not 2; a new point of a held series always counts as a change.
std::uint64_t first_changed_grid_column(std::span<const double> previous, XArrays xs,
                                        MarkArrays change_marks, const std::vector<bool>& held);

}  // namespace nolt_server::chart
