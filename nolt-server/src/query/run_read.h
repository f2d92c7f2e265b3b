// The run read gate: every read of a run's stored points or metric list holds the runs'
// lifecycle locks in shared mode for the whole read and refuses runs that are not readable
// (only Active and Trashed are). Identifiers are not validated: a key that names no run is
// NOT_FOUND, whatever it holds.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/rw_lock.h"
#include "common/core/status.h"
#include "nolt-server/src/lifecycle/lifecycle.h"
#include "nolt-server/src/pg/pool.h"
#include "nolt-server/src/run_key.h"

namespace nolt_server::query {

// One shared guard per distinct run, in key order; dropping them ends the read.
using RunReadGuards = std::vector<nolt::async::SharedGuard>;

// Locks the distinct keys in sorted order (no time limit), then reads their states in one
// statement. The first unreadable key in that order refuses the read: NOT_FOUND "run {}/{} was
// not found" (Purged, Missing), FAILED_PRECONDITION "run {}/{} is unavailable ({})" (Expired,
// Purging); a failed lookup is UNAVAILABLE or INTERNAL "run lifecycle lookup failed: {}". On
// refusal no lock stays held.
boost::asio::awaitable<nolt::StatusResult<RunReadGuards>> open_run_read(
    lifecycle::LifecycleLocks& locks, pg::Pool& pool, std::vector<RunKey> keys);

}  // namespace nolt_server::query
