// QueryChart: admission, then the runs' read locks and states, then the series reads, then the
// chart execution, all on the calling task and under one 45 s deadline. The order is observable:
// a chart too wide is refused before anything is looked up; permits come before locks; states
// are checked in request order (Active and Trashed are readable; a key no run can have is Missing
// without a query); at most min(limit, 16) y reads run at once and the first failure cancels the
// rest; the x series is read once per distinct run over the step range without margins.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "nolt-server/src/query/chart_admission.h"
#include "nolt-server/src/query/query_stores.h"
#include "proto/nolt.pb.h"

namespace nolt_server::query {

struct XAxisReads {
  nolt::SeriesRef x_series;
  std::vector<RunKey> runs;  // distinct run_ids in first-seen order, each with its first project
};

// Nothing without an x series or on the timestamp axis.
std::optional<XAxisReads> index_requested_series(const nolt::ChartRequest& request);

// The method body: the empty answer for no y series, else the scheduler under the deadline.
boost::asio::awaitable<nolt::StatusResult<nolt::ChartResponse>> query_chart(
    const QueryStores& stores, nolt::ChartRequest request);

boost::asio::awaitable<nolt::StatusResult<nolt::ChartResponse>> schedule_chart_query(
    const QueryStores& stores, const nolt::ChartRequest& request, std::uint64_t cost);

}  // namespace nolt_server::query
