/*
 * Locks come first and states second, so the states are read while the guards already keep out an
 * exclusive holder. The sorted key list drives the locking, the lookup and the final check alike,
 * which makes the refused key the same whatever order the caller gave.
 */
#include "nolt-server/src/query/run_read.h"

#include <algorithm>

#include "nolt-server/src/pg/run_rows.h"
#include "nolt-server/src/validation.h"

namespace nolt_server::query {

namespace {

// PostgreSQL text cannot hold a NUL byte, so such a key names no run; it is never sent.
bool storable(const RunKey& k) {
  return k.project_id.find('\0') == std::string::npos && k.run_id.find('\0') == std::string::npos;
}

}  // namespace

boost::asio::awaitable<nolt::StatusResult<RunReadGuards>> open_run_read(
    lifecycle::LifecycleLocks& locks, pg::Pool& pool, std::vector<RunKey> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  RunReadGuards guards = co_await locks.lock_runs_shared(keys);
  std::vector<RunKey> sent;
  std::copy_if(keys.begin(), keys.end(), std::back_inserter(sent), storable);
  auto states = co_await pg::lookup_run_states(pool, sent);
  if (!states) co_return std::unexpected(lifecycle_lookup_status(std::move(states).error()));
  for (const RunKey& k : keys) {
    auto it = states->find(k);
    // A key that was held back from the lookup has no entry in the map, so it ends here as
    // Missing, just like a run without a row.
    RunTrashState state = it == states->end() ? RunTrashState::Missing : it->second;
    if (state != RunTrashState::Active && state != RunTrashState::Trashed) {
      co_return std::unexpected(
          lifecycle_lookup_status(RunRefusedState{k.project_id, k.run_id, state}));
    }
  }
  co_return guards;
}

}  // namespace nolt_server::query
