// GetRun: one run with its Trash state, the global version and the database clock, from one
// read-only snapshot bounded by 30 s. No run lock and no state check: trashed, expired and
// purging runs are answered with their state; only a run without a row is NOT_FOUND.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "nolt-server/src/query/query_stores.h"
#include "proto/nolt.pb.h"

namespace nolt_server::query {

inline constexpr std::chrono::seconds kGetRunDeadline{30};

// INVALID_ARGUMENT from validate_run_key, UNAVAILABLE "GetRun timed out", NOT_FOUND "run {}/{}
// was not found", INTERNAL "GetRun failed: {}".
boost::asio::awaitable<nolt::StatusResult<nolt::GetRunResponse>> get_run(
    const QueryStores& stores, nolt::GetRunRequest request);

}  // namespace nolt_server::query
