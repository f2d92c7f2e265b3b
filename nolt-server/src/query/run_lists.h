// ListProjects and ListRuns: one statement each on the shared pool, no run lock, no run-state
// check, no time limit of their own. Failures answer INTERNAL "{Method} failed: {}".
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "proto/nolt.pb.h"
#include "query/query_stores.h"

namespace nolt_server::query {

// Every project id in byte order, the reserved id "trash" left out.
boost::asio::awaitable<nolt::StatusResult<nolt::ListProjectsResponse>> list_projects(
    const QueryStores& stores);

}  // namespace nolt_server::query
