// PollVersions: the global version, one project's version and the versions of the runs a reader
// shows, from up to three separate statements on the shared pool (no common transaction, no
// lock, no time limit). An expired or purging run reports one more than its stored version
// (saturating); a purged one its tombstone's terminal version; anything else unknown 0. A failed
// statement answers 13 "PollVersions failed: {}" and discards what the earlier ones read.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "nolt-server/src/query/query_stores.h"
#include "proto/nolt.pb.h"

namespace nolt_server::query {

// Without project_id (absent, not merely empty) every run id maps to 0 and runs is not read.
// Ids are not validated: one that names nothing (or holds NUL, which no stored id does) is 0.
boost::asio::awaitable<nolt::StatusResult<nolt::PollVersionsResponse>> poll_versions(
    const QueryStores& stores, nolt::PollVersionsRequest request);

// The three statements: no binds; $1 project_id; $1 project_id, $2 run ids (text array), $3 the
// retention in ms, $4 kLastBumpableVersion.
extern const std::string_view kGlobalVersionSql, kProjectVersionSql, kRunVersionsSql;
// The largest stored version that can still take the expiry's +1.
inline constexpr int64_t kLastBumpableVersion = std::numeric_limits<int64_t>::max() - 1;

}  // namespace nolt_server::query
