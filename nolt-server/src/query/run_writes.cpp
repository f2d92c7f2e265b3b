/*
 * Requests are checked, a pool is obtained, and the change is made through the run store or in a
 * transaction held here. Rename and terminate first pass through lock_active_run, and its guards
 * stay in the coroutine until the call ends. Once the store work has succeeded, new versions are
 * published to the websocket side, then the watchdog may be told, and the row is turned into the
 * answer. A rename that fails in the database publishes a resync instead, because its effect is
 * not known.
 */
#include "nolt-server/src/query/run_writes.h"

#include "common/core/error.h"
#include "nolt-server/src/bulk_import/import_config.h"
#include "nolt-server/src/pg/run_finish.h"
#include "nolt-server/src/pg/run_init.h"
#include "nolt-server/src/pg/run_rows.h"
#include "nolt-server/src/pg/snapshots.h"
#include "nolt-server/src/pg/version_statements.h"
#include "nolt-server/src/query/run_status.h"
#include "nolt-server/src/validation.h"

namespace nolt_server::query {

using nolt::Status;
using nolt::StatusCode;
using nolt::StatusResult;

namespace {

// IS DISTINCT FROM makes a rename to the present name touch no row, and it still matches when the
// stored name is NULL, which a plain <> would not.
constexpr std::string_view kRename = R"(UPDATE runs
SET run_name = $3
WHERE project_id = $1
AND run_id = $2
AND deleted_at IS NULL
AND run_name IS DISTINCT FROM $3)";

// Built on first use because it joins a projection defined elsewhere. The deleted_at test makes a
// run in the Trash read as absent.
const std::string& live_run_row_sql() {
  static const std::string sql =
      fmt::format("{} FROM runs\nWHERE project_id = $1 AND run_id = $2 AND deleted_at IS NULL",
                  pg::kRunRowColumns);
  return sql;
}

Status not_found() {
  return Status(StatusCode::not_found, "run was not found");
}

// Only emptiness is refused here; the content of the ids is not looked at.
StatusResult<void> require_ids(std::string_view project_id, std::string_view run_id) {
  if (project_id.empty() || run_id.empty()) {
    return std::unexpected(
        Status(StatusCode::invalid_argument, "project_id and run_id are required"));
  }
  return {};
}

// What the transaction found, for rename_run to turn into a status: project_found is false when
// there was no project row, project_version is set only when the name really changed, and row is
// empty when no live run matched.
struct Renamed {
  std::optional<pg::RunRow> row;
  int64_t now_ms = 0;
  std::optional<int64_t> project_version;
  bool project_found = true;
};

// One transaction takes the project row, then changes the name, bumps the version if needed and
// reads the run back. An error on the way leaves through the result, so the caller gets either a
// whole Renamed or no data at all.
boost::asio::awaitable<nolt::Result<Renamed>> rename_transaction(pg::Pool& pool, const RunKey& key,
                                                                 const std::string& name) {
  Renamed out;
  NOLT_CO_LET(tx, pool.begin());
  const auto project_params = pg::Params::of(key.project_id);
  const auto run_params = pg::Params::of(key.project_id, key.run_id);
  const auto rename_params = pg::Params::of(key.project_id, key.run_id, name);
  NOLT_CO_LET(project, tx.query(pg::kLockProject, project_params));
  // Without a project row there is nothing to change, so the transaction is closed at once and the
  // absence is reported as data, not as an error.
  if (project.empty()) {
    NOLT_CO_CHECK(tx.rollback());
    out.project_found = false;
    co_return out;
  }
  NOLT_CO_LET(renamed, tx.query(kRename, rename_params));
  // The version rises only with a real change. Renaming "a" to "a" affects 0 rows, leaves
  // project_version empty and so publishes nothing, yet the run is still read and answered.
  if (renamed.affected() > 0) {
    NOLT_CO_LET(bumped, tx.query(pg::kBumpProject, project_params));
    auto row = NOLT_CO_TRY(bumped.one());
    out.project_version = NOLT_CO_TRY(row.get<int64_t>(0));
  }
  // Read inside the same transaction, so it sees the new name before the commit.
  NOLT_CO_LET(read, tx.query(live_run_row_sql(), run_params));
  if (auto row = read.first()) out.row = NOLT_CO_TRY(pg::read_run_row(*row));
  // The clock comes from the transaction's own connection, since run classes are measured in
  // database time.
  NOLT_CO_LET(now_ms, pg::fetch_server_now_ms(tx.connection()));
  out.now_ms = now_ms;
  NOLT_CO_CHECK(tx.commit());
  co_return out;
}

}  // namespace

void notify_watchdog_if_enabled(const QueryStores& stores, nolt::RunLifecycleEvent event,
                                const std::string& project_id, const std::string& run_id,
                                const std::string& run_name, std::optional<int32_t> exit_code,
                                int32_t status) {
  // An empty callback means there is no watchdog, and the strings are then not copied.
  if (!stores.notify) return;
  nolt::NotifyRunLifecycleRequest notice;
  notice.set_event(event);
  notice.set_project_id(project_id);
  notice.set_run_id(run_id);
  notice.set_run_name(run_name);
  if (exit_code) notice.set_exit_code(*exit_code);
  notice.set_status(status);
  stores.notify(std::move(notice));
}

// The change carries the resync flag alone, with no version numbers.
void publish_resync(const QueryStores& stores) {
  websocket::RunVersionChange change;
  change.resync = true;
  websocket::publish_version_change(stores.versions, std::move(change));
}

// No bookkeeping store and no entry for the run give the same empty result. The lookup works on a
// list of ids, hence the vector of one.
std::optional<int64_t> pending_ingest_ms(const QueryStores& stores, const RunKey& key) {
  if (!stores.bookkeeping) return std::nullopt;
  const std::vector<std::string> ids(1, key.run_id);
  auto pending = ingest::runs_with_pending_bookkeeping(*stores.bookkeeping, key.project_id, ids);
  auto it = pending.find(key.run_id);
  if (it == pending.end()) return std::nullopt;
  return it->second;
}

boost::asio::awaitable<StatusResult<void>> require_active(pg::Pool& pool,
                                                          std::span<const RunKey> keys) {
  auto first = co_await pg::find_first_unwritable_run(pool, keys);
  // Two layers are unpacked here: an error means the lookup itself failed, while an empty optional
  // means that no key was refused.
  if (!first) co_return std::unexpected(lifecycle_lookup_status(std::move(first).error()));
  if (*first) {
    auto& [key, state] = **first;
    co_return std::unexpected(
        lifecycle_lookup_status(RunRefusedState{key.project_id, key.run_id, state}));
  }
  co_return StatusResult<void>{};
}

boost::asio::awaitable<StatusResult<std::vector<nolt::async::SharedGuard>>> lock_active_run(
    lifecycle::LifecycleLocks& locks, pg::Pool& pool, const RunKey& key) {
  const std::vector<RunKey> keys(1, key);
  // The lock has to come before the check; the other way round, the run could leave the Active
  // state between the two. If the check refuses, the guards are destroyed with the coroutine and
  // the lock is released.
  auto guards = co_await locks.lock_runs_shared(keys);
  NOLT_CO_CHECK(require_active(pool, keys));
  co_return guards;
}

// The ids and the name go to create_or_resume_run without a check here. No creation time is
// passed, whereas import_run supplies the one from its request.
boost::asio::awaitable<StatusResult<nolt::InitRunResponse>> init_run(const QueryStores& stores,
                                                                     nolt::InitRunRequest request) {
  auto pool = NOLT_CO_TRY(request_pool(stores, "InitRun"));
  NOLT_CO_LET(created,
              pg::create_or_resume_run(*pool, *stores.locks, stores.versions, request.project_id(),
                                       request.run_id(), request.run_name(), std::nullopt));
  const pg::RunRow& row = created.run;
  // The notice must be built before fill_run_info, because row refers to created.run and that call
  // moves its strings away.
  notify_watchdog_if_enabled(stores, nolt::RUN_LIFECYCLE_EVENT_INITIALIZED, row.project_id,
                             row.run_id, row.run_name, std::nullopt, 0);
  nolt::InitRunResponse answer;
  fill_run_info(std::move(created.run), created.server_now_ms, *answer.mutable_run());
  answer.set_rich_writer_epoch(created.rich_writer_epoch);
  co_return answer;
}

// The import switch is tested before anything else, so a disabled server refuses even a request
// with a bad time. Unlike init_run, this sends no watchdog notice.
boost::asio::awaitable<StatusResult<nolt::ImportRunResponse>> import_run(
    const QueryStores& stores, nolt::ImportRunRequest request) {
  if (!stores.import_enabled) {
    co_return std::unexpected(
        Status(StatusCode::failed_precondition, std::string(bulk_import::kImportDisabled)));
  }
  NOLT_CO_TRY(validate_epoch_ms("created_at_ms", request.created_at_ms()));
  auto pool = NOLT_CO_TRY(request_pool(stores, "ImportRun"));
  NOLT_CO_LET(created, pg::create_or_resume_run(*pool, *stores.locks, stores.versions,
                                                request.project_id(), request.run_id(),
                                                request.run_name(), request.created_at_ms()));
  nolt::ImportRunResponse answer;
  fill_run_info(std::move(created.run), created.server_now_ms, *answer.mutable_run());
  co_return answer;
}

boost::asio::awaitable<StatusResult<nolt::RenameRunResponse>> rename_run(
    const QueryStores& stores, nolt::RenameRunRequest request) {
  // Both checks run before a pool or a lock is taken. The name used from here on is the one
  // validate_run_name returns, not the one in the request.
  NOLT_CO_TRY(validate_run_key(request.project_id(), request.run_id()));
  auto name = NOLT_CO_TRY(validate_run_name(request.run_name()));
  auto pool = NOLT_CO_TRY(request_pool(stores));

  const RunKey key{request.project_id(), request.run_id()};
  // The guards are not used again, but they must stay in scope so that the shared lock covers the
  // transaction.
  NOLT_CO_LET(guards, lock_active_run(*stores.locks, *pool, key));
  auto renamed = co_await rename_transaction(*pool, key, name);
  if (!renamed) {
    // A lost connection during the commit can leave the rename stored although an error is
    // returned, so listeners are told to resync.
    publish_resync(stores);
    co_return std::unexpected(
        Status::format(StatusCode::internal, "RenameRun failed: {}", renamed.error().to_string()));
  }
  if (!renamed->project_found) co_return std::unexpected(not_found());
  if (renamed->project_version) {
    websocket::RunVersionChange change;
    change.project_versions.emplace_back(key.project_id,
                                         static_cast<uint64_t>(*renamed->project_version));
    websocket::publish_version_change(stores.versions, std::move(change));
  }
  // The run was Active when checked but had no live row in the transaction, so the answer is
  // NOT_FOUND.
  if (!renamed->row) co_return std::unexpected(not_found());
  nolt::RenameRunResponse answer;
  fill_run_info(std::move(*renamed->row), renamed->now_ms, *answer.mutable_run());
  co_return answer;
}

boost::asio::awaitable<StatusResult<nolt::Empty>> terminate_run(const QueryStores& stores,
                                                                nolt::TerminateRunRequest request) {
  NOLT_CO_TRY(require_ids(request.project_id(), request.run_id()));
  auto pool = NOLT_CO_TRY(request_pool(stores));

  const RunKey key{request.project_id(), request.run_id()};
  NOLT_CO_LET(guards, lock_active_run(*stores.locks, *pool, key));
  // The pending ingest time is fetched before finish_run starts and with the shared lock already
  // held.
  auto finished = co_await pg::finish_run(*pool, key, request.exit_code(),
                                          pending_ingest_ms(stores, key), std::nullopt);
  if (!finished) {
    co_return std::unexpected(Status::format(StatusCode::internal, "TerminateRun failed: {}",
                                             finished.error().to_string()));
  }
  // Another database writer can take the row away despite our lock: no exit code was stored.
  if (!*finished) co_return std::unexpected(not_found());
  const pg::FinishedRun& run = **finished;
  // Finishing changes two counters, and both go out in one change so that listeners of the run and
  // of its project are served together.
  websocket::RunVersionChange change;
  change.run_versions.emplace_back(key.run_id, static_cast<uint64_t>(run.run_version));
  change.project_versions.emplace_back(key.project_id, static_cast<uint64_t>(run.project_version));
  websocket::publish_version_change(stores.versions, std::move(change));
  // The request has no run name, so the one that came back with the finished row is used.
  notify_watchdog_if_enabled(stores, nolt::RUN_LIFECYCLE_EVENT_TERMINATED, key.project_id,
                             key.run_id, run.run_name, request.exit_code(), 0);
  co_return nolt::Empty{};
}

}  // namespace nolt_server::query
