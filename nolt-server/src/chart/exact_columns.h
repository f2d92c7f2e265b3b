// Alignment of chart rows to a list of exact x columns (the dense grid, or a bucketed layout
// without band columns): one forward walk per row. A second point at a column makes a band from
// the earlier raw value; the last point at a column is the one shown.
#pragma once

#include <optional>
#include <span>

#include "nolt-server/src/chart/chart_delta.h"
#include "nolt-server/src/chart/row_views.h"
#include "nolt-server/src/chart/smoothed_series.h"

namespace nolt_server::chart {

// columns: ascending. Values are not yet narrowed to 32-bit floats.
ComputedChart bucket_values(std::span<const double> columns, std::span<const SmoothedSeries> series,
                            bool smoothing_active);

// The same over row views (PreparedRowView, CachedRowView); none when a cached row was not
// intact.
template <typename Row>
std::optional<ComputedChart> bucket_rows(std::span<const double> columns,
                                         std::span<const Row> series, bool smoothing_active);

}  // namespace nolt_server::chart
