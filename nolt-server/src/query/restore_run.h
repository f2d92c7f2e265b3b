// RestoreRun's work: one run taken out of the Trash while its retention lasts, under its
// exclusive lock (15 s wait) and in one transaction. The run version rises by 2, and only while
// it has that headroom. The answer always carries an outcome; only a malformed identity fails.
// Runs with the lifecycle barrier held by the caller (the lifecycle mutation queue).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "nolt-server/src/query/query_stores.h"
#include "proto/nolt.pb.h"

namespace nolt_server::query {

inline constexpr int64_t kLargestRestorableVersion = 9223372036854775805;

boost::asio::awaitable<nolt::StatusResult<nolt::RestoreRunResponse>> apply_restore_run(
    const QueryStores& stores, nolt::RestoreRunRequest request);

}  // namespace nolt_server::query
