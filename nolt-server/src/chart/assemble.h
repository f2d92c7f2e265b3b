// Series assembly: the prepared rows of one chart become one computed chart on a common column
// axis, on the dense grid when the chart is small enough for its target resolution, else in
// buckets. Values leave narrowed to 32-bit floats within the finite float range; x values and x
// ranges keep 64-bit precision. No input makes it fail.
#pragma once

#include <optional>
#include <span>

#include "nolt-server/src/chart/bucket_envelopes.h"
#include "nolt-server/src/chart/chart_delta.h"
#include "nolt-server/src/chart/chart_plan.h"
#include "nolt-server/src/chart/row_views.h"
#include "nolt-server/src/chart/smoothed_series.h"

namespace nolt_server::chart {

ComputedChart assemble_chart_series(std::span<const SmoothedSeries> series, const ChartPlan& plan);
// The same, also handing out the bucket envelopes the layout was planned from (none on the
// dense grid), for the delta planning to reuse.
ComputedChart assemble_chart_series(std::span<const SmoothedSeries> series, const ChartPlan& plan,
                                    std::optional<BucketEnvelopes>& envelopes);

// The chart of rows read in place from the cached points, leaving the series' identity to the
// caller; none when a row was not intact (its points were not those it was planned from).
// envelopes: as for assemble_chart_series.
std::optional<ComputedChart> assemble_cached_rows(std::span<const CachedRowView> rows,
                                                  const ChartPlan& plan,
                                                  std::optional<BucketEnvelopes>& envelopes);

// The same for smoothed rows read in place.
std::optional<ComputedChart> assemble_cached_rows(std::span<const SmoothedCachedRowView> rows,
                                                  const ChartPlan& plan,
                                                  std::optional<BucketEnvelopes>& envelopes);

// Every value narrowed (narrow_chart_value) and every x range NaN canonical.
void finish_chart_values(ComputedChart& chart);

// v clamped to the finite 32-bit float range and rounded to the nearest float; NaN is the
// canonical NaN.
double narrow_chart_value(double v);

}  // namespace nolt_server::chart
