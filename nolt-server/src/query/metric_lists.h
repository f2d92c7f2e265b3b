// ListMetrics and ListRunSetMetrics: the metrics a run, or a set of runs of one project, has
// registered in PostgreSQL, each with its kind, read behind the run read gate. Identifiers are
// not validated: a run the store does not hold is NOT_FOUND from the gate.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "nolt-server/src/query/query_stores.h"
#include "proto/nolt.pb.h"

namespace nolt_server::query {

// The stored kind as the wire enum: "NUMERIC" and "TEXT_STREAM" by name, anything else CDN.
nolt::MetricType metric_type_of(std::string_view stored);

boost::asio::awaitable<nolt::StatusResult<nolt::ListMetricsResponse>> list_metrics(
    const QueryStores& stores, nolt::ListMetricsRequest request);
// An empty run list answers an empty list before the gate.
boost::asio::awaitable<nolt::StatusResult<nolt::ListMetricsResponse>> list_run_set_metrics(
    const QueryStores& stores, nolt::ListRunSetMetricsRequest request);

}  // namespace nolt_server::query
