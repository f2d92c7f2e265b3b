// ListProjects and ListRuns: one statement each on the shared pool, no run lock, no run-state
// check, no time limit of their own. Failures answer INTERNAL "{Method} failed: {}".
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "nolt-server/src/query/query_stores.h"
#include "proto/nolt.pb.h"

namespace nolt_server::query {

// Every project id in byte order, the reserved id "trash" left out.
boost::asio::awaitable<nolt::StatusResult<nolt::ListProjectsResponse>> list_projects(
    const QueryStores& stores);

// The project's runs outside the Trash, highest ordinal first, each classed at the database
// clock of the statement. project_version only when a run came back. The id is not validated:
// one that no project has (empty, overlong, holding NUL) lists nothing.
boost::asio::awaitable<nolt::StatusResult<nolt::ListRunsResponse>> list_runs(
    const QueryStores& stores, nolt::ListRunsRequest request);
// Its statement; $1 is the project id.
const std::string& list_runs_sql();

}  // namespace nolt_server::query
