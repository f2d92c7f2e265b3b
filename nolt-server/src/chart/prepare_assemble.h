// The chart of a full answer (no client frontier): the chart of assemble_chart_series over the
// rows of prepare_chart_series, bit for bit. Unsmoothed step-axis charts whose rows are runs of
// contiguous steps, as the series cache keeps them, are assembled from the cached points in
// place, without a per-point row; every other chart takes the two calls.
#pragma once

#include <span>

#include "chart/chart_plan.h"
#include "chart/prepare.h"
#include "common/core/status.h"
#include "proto/chart_delta/chart_delta.h"
#include "proto/nolt.pb.h"

namespace nolt::chart {

// raw, x_values: as for prepare_chart_series. Fails only as prepare_chart_series does.
StatusResult<nolt::chart_delta::ComputedChart> prepare_and_assemble_chart(
    const nolt::ChartRequest& request, const ChartPlan& plan, std::span<const RawSeries> raw,
    const XSeriesValues* x_values);

}  // namespace nolt::chart
