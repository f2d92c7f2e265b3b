// The chart of a full answer (no client frontier): the chart of assemble_chart_series over the
// rows of prepare_chart_series, bit for bit. Unsmoothed step-axis charts whose rows are runs of
// contiguous steps, as the series cache keeps them, are assembled from the cached points in
// place, without a per-point row; every other chart takes the two calls.
// The same reading answers against the client's frontiers, when each row's held points (those
// inserted up to its series' watermark) lead its tag run: it gives the chart, the rows' facts
// for the delta planning and the chart of the held points for the audit, each equal to what the
// rows of prepare_chart_series give.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/core/status.h"
#include "nolt-server/src/chart/bucket_envelopes.h"
#include "nolt-server/src/chart/chart_delta.h"
#include "nolt-server/src/chart/chart_plan.h"
#include "nolt-server/src/chart/prepare.h"
#include "nolt-server/src/chart/row_facts.h"
#include "proto/nolt.pb.h"

namespace nolt_server::chart {

// raw, x_values: as for prepare_chart_series. Fails only as prepare_chart_series does.
nolt::StatusResult<ComputedChart> prepare_and_assemble_chart(const nolt::ChartRequest& request,
                                                             const ChartPlan& plan,
                                                             std::span<const RawSeries> raw,
                                                             const XSeriesValues* x_values);

struct InPlaceReading;

// A chart read in place against the client's frontiers. Holds views of the request, the plan
// and the cached points: they must outlive it.
class ChartInPlace {
 public:
  explicit ChartInPlace(std::unique_ptr<InPlaceReading> reading);
  ChartInPlace(ChartInPlace&&) noexcept;
  ChartInPlace& operator=(ChartInPlace&&) noexcept;
  ~ChartInPlace();

  // As assemble_chart_series(rows, plan, envelopes) over the rows of prepare_chart_series.
  ComputedChart chart;
  std::optional<BucketEnvelopes> envelopes;
  // Per chart row, the facts of the prepared row; valid while this lives.
  std::vector<RowFacts> rows;

  // The chart of the held points, as assembled from prepare_chart_series(..., as_of_frontier);
  // none when the points were not those the reading planned (take the rows' road then).
  std::optional<ComputedChart> chart_as_of_frontier() const;
  // The client holds every point of every series read: the chart of the held points is the
  // chart itself, read from the same points the same way.
  bool holds_every_point() const;

 private:
  std::unique_ptr<InPlaceReading> reading_;
};

// None when the chart is not unsmoothed on the step axis, or its points do not allow reading in
// place (gaps, repeated steps, tags out of order or over the limit, held points not leading
// their tag run): the rows' road answers those, errors included.
std::optional<ChartInPlace> read_chart_in_place(const nolt::ChartRequest& request,
                                                const ChartPlan& plan,
                                                std::span<const RawSeries> raw,
                                                const XSeriesValues* x_values,
                                                const std::vector<SeriesFrontier>& frontiers);

}  // namespace nolt_server::chart
