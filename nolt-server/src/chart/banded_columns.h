// The column layout of a bucketed chart with at least one band column, and per series the
// representative value, the band envelope and the markers of each column. Entered only when
// some bucket is wide and has a finite envelope.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "nolt-server/src/chart/bucket_envelopes.h"
#include "nolt-server/src/chart/chart_delta.h"
#include "nolt-server/src/chart/row_views.h"
#include "nolt-server/src/chart/smoothed_series.h"

namespace nolt_server::chart {

ComputedChart assemble_banded_columns(std::span<const SmoothedSeries> series,
                                      const BucketEnvelopes& env, bool smoothing_active);

// The same over row views (PreparedRowView, CachedRowView), leaving the series' identity to the
// caller; none when a cached row was not intact.
template <typename Row>
std::optional<ComputedChart> assemble_banded_rows(std::span<const Row> series,
                                                  const BucketEnvelopes& env,
                                                  bool smoothing_active);

}  // namespace nolt_server::chart
