// ListTrash: the runs of every project in the Trash, newest first, a keyset page at a time; or,
// filtered, the named runs of one project that are in the Trash. Every request first takes the
// lifecycle barrier in exclusive mode (10 s, then 14 "Trash snapshot queue timed out") and holds
// it until the answer is built, so no page is read between two chunks of a Trash mutation; only
// then is it validated, so a malformed request waits too. The snapshot read is bounded by 30 s.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "nolt-server/src/lifecycle/lifecycle.h"
#include "nolt-server/src/pg/snapshots.h"
#include "nolt-server/src/query/query_stores.h"
#include "proto/nolt.pb.h"

namespace nolt_server::query {

inline constexpr std::chrono::seconds kListTrashDeadline{30};
inline constexpr uint32_t kDefaultTrashPage = 100;
inline constexpr uint32_t kLargestTrashPage = 250;
inline constexpr int kMostFilteredRunIds = 1024;

// The snapshot a request asks for, or its INVALID_ARGUMENT refusal. Filtered (project_id or
// run_ids given): cursor and page size are ignored. Otherwise page 0 is 100, larger than 250 is
// 250, and a cursor's identity and ordinal are checked (its purge_at_ms may hold any value).
nolt::StatusResult<pg::TrashSnapshotRequest> trash_snapshot_request(
    const nolt::ListTrashRequest& request);

// UNAVAILABLE "ListTrash timed out" past 30 s; INTERNAL "ListTrash failed: {}".
boost::asio::awaitable<nolt::StatusResult<nolt::ListTrashResponse>> list_trash(
    const QueryStores& stores, lifecycle::LifecycleBarrier& barrier,
    nolt::ListTrashRequest request);

}  // namespace nolt_server::query
