// The writers' run calls: InitRun and ImportRun (create or resume through the run store),
// RenameRun and TerminateRun (an Active run, under its shared lock). Each answers the message or
// the status the client sees; the method frame (timer, in-flight work, keepalive) is the
// caller's. InitRun and TerminateRun hand their watchdog notice over after the store work.
#pragma once

#include <span>

#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "nolt-server/src/query/query_stores.h"
#include "proto/nolt.pb.h"

namespace nolt_server::query {

boost::asio::awaitable<nolt::StatusResult<nolt::InitRunResponse>> init_run(
    const QueryStores& stores, nolt::InitRunRequest request);
boost::asio::awaitable<nolt::StatusResult<nolt::ImportRunResponse>> import_run(
    const QueryStores& stores, nolt::ImportRunRequest request);
boost::asio::awaitable<nolt::StatusResult<nolt::RenameRunResponse>> rename_run(
    const QueryStores& stores, nolt::RenameRunRequest request);
boost::asio::awaitable<nolt::StatusResult<nolt::Empty>> terminate_run(
    const QueryStores& stores, nolt::TerminateRunRequest request);

// The resync notice after a write whose outcome is uncertain; never fails, never waits.
void publish_resync(const QueryStores& stores);

// The watchdog notice of a lifecycle event, handed over without waiting; nothing is built
// when the server has no watchdog.
void notify_watchdog_if_enabled(const QueryStores& stores, nolt::RunLifecycleEvent event,
                                const std::string& project_id, const std::string& run_id,
                                const std::string& run_name, std::optional<int32_t> exit_code,
                                int32_t status);

// The pending ingest time of one run, when its bookkeeping has not reached PostgreSQL yet.
std::optional<int64_t> pending_ingest_ms(const QueryStores& stores, const RunKey& key);

// Run states for the writes: the first of `keys` that is not Active answers the refusal of
// lifecycle_lookup_status; a failed lookup answers "run lifecycle lookup failed: {}".
boost::asio::awaitable<nolt::StatusResult<void>> require_active(pg::Pool& pool,
                                                                std::span<const RunKey> keys);

// The run's lock in shared mode, held by the answer, once the run is known to be Active.
boost::asio::awaitable<nolt::StatusResult<std::vector<nolt::async::SharedGuard>>> lock_active_run(
    lifecycle::LifecycleLocks& locks, pg::Pool& pool, const RunKey& key);

}  // namespace nolt_server::query
