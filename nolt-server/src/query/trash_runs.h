// TrashRuns' work: any number of run ids of one project moved into the Trash in chunks of 256,
// each chunk under its runs' exclusive locks and in one transaction that commits on its own, and
// one result per requested id in request order. Only a malformed request fails the call; busy
// runs, a failed chunk and the 120 s budget are answered per run. Runs with the lifecycle
// barrier held by the caller (the lifecycle mutation queue).
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "nolt-server/src/query/query_stores.h"
#include "proto/nolt.pb.h"

namespace nolt_server::query {

inline constexpr std::size_t kTrashChunk = 256;
inline constexpr std::chrono::seconds kTrashBudget{120};
inline constexpr std::chrono::seconds kMutationLockWait{15};

boost::asio::awaitable<nolt::StatusResult<nolt::TrashRunsResponse>> apply_trash_runs(
    const QueryStores& stores, nolt::TrashRunsRequest request);

}  // namespace nolt_server::query
