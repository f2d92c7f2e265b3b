/*
 * Takes a run out of the Trash. apply_restore_run holds the run's exclusive lock while
 * restore_transaction locks the row, decides whether it can still be restored, and moves the run,
 * project and global versions in one transaction. Its Code then steers what is published, whether
 * the watchdog hears of it, and the outcome sent. Failures past validation are answered as a
 * FAILED outcome, not as an RPC error.
 */
#include "nolt-server/src/query/restore_run.h"

#include "common/async/deadline.h"
#include "common/core/error.h"
#include "common/core/log.h"
#include "nolt-server/src/pg/one_value.h"
#include "nolt-server/src/pg/run_rows.h"
#include "nolt-server/src/pg/snapshots.h"
#include "nolt-server/src/pg/version_statements.h"
#include "nolt-server/src/query/run_status.h"
#include "nolt-server/src/query/run_writes.h"
#include "nolt-server/src/query/trash_runs.h"
#include "nolt-server/src/validation.h"

namespace nolt_server::query {

using nolt::StatusResult;

namespace {

constexpr std::string_view kRestoreRunTarget = "nolt_server::query";

constexpr std::string_view kTombstone = R"(SELECT EXISTS(
SELECT 1 FROM purged_runs WHERE project_id = $1 AND run_id = $2
))";
// The version range is part of the WHERE clause, so a run without headroom matches no row and
// stays untouched instead of overflowing.
constexpr std::string_view kRestore = R"(UPDATE runs
SET deleted_at = NULL, purging_at = NULL,
purge_attempt_at = NULL, version = version + $3
WHERE project_id = $1 AND run_id = $2
AND version BETWEEN 0 AND $4
RETURNING version)";
// A run stored at 7 comes back as 9, above the 8 that PollVersions reports for it once it has
// expired, so a reader that saw the 8 still sees the version rise.
constexpr int64_t kRestoreStep = 2;

// FOR UPDATE keeps other writers off the row until the transaction ends, so the state that is
// checked is the state that gets updated.
const std::string& lock_row_sql() {
  static const std::string sql =
      pg::kTrashedRunProjection + " WHERE project_id = $1 AND run_id = $2 FOR UPDATE";
  return sql;
}

// The order matters: apply_restore_run casts these values, plus one, to the wire enum.
enum class Code { untrashed = 0, not_in_trash = 1, not_found = 2, unrecoverable = 3 };

// The versions and now_ms are filled only for untrashed; row is set whenever the run still has a
// row in runs.
struct Restored {
  Code code = Code::not_found;
  std::optional<pg::TrashedRunRow> row;  // as read under the row lock
  int64_t run_version = 0, project_version = 0, global_version = 0;
  int64_t now_ms = 0;  // the second clock reading, after the update
};

boost::asio::awaitable<nolt::Result<Restored>> restore_transaction(pg::Pool& pool,
                                                                   const RunKey& key) {
  const auto run = pg::Params::of(key.project_id, key.run_id);
  const auto project = pg::Params::of(key.project_id);
  const auto restore =
      pg::Params::of(key.project_id, key.run_id, kRestoreStep, kLargestRestorableVersion);
  const pg::Params none;
  Restored out;
  NOLT_CO_LET(tx, pool.begin());
  NOLT_CO_LET(rows, tx.query(lock_row_sql(), run));
  // Read after the row lock is granted. A reading taken before a long wait could let through a run
  // whose deadline passed in the meantime.
  NOLT_CO_LET(now_ms, pg::fetch_server_now_ms(tx.connection()));
  auto first = rows.first();
  if (!first) {
    // No row means either purged or never known; only the tombstone tells them apart.
    NOLT_CO_LET(purged, pg::one_value<bool>(tx, kTombstone, run));
    NOLT_CO_CHECK(tx.commit());
    out.code = purged ? Code::unrecoverable : Code::not_found;
    co_return out;
  }
  out.row = NOLT_CO_TRY(pg::read_trashed_run_row(*first));
  const pg::TrashedRunRow& row = *out.row;
  if (!row.deleted_at_ms && !row.purging_at_ms) {
    NOLT_CO_CHECK(tx.commit());
    out.code = Code::not_in_trash;
    co_return out;
  }
  // The order of the two tests guards the dereference: if purging_at_ms is empty, the check above
  // has ensured that deleted_at_ms is set. A run exactly at its deadline is already lost, matching
  // the <= in kRunVersionsSql.
  if (row.purging_at_ms || now_ms >= pg::purge_deadline_ms(*row.deleted_at_ms)) {
    NOLT_CO_CHECK(tx.commit());
    out.code = Code::unrecoverable;
    co_return out;
  }
  NOLT_CO_LET(restored, tx.query(kRestore, restore));
  auto version = restored.first();
  // The row is locked and known to exist, so an empty result can only mean its version is outside
  // 0..kLargestRestorableVersion. Returning here skips the commit.
  if (!version) {
    co_return std::unexpected(nolt::Error(
        fmt::format("cannot restore {}/{}: run version counter has no terminal-generation headroom",
                    key.project_id, key.run_id)));
  }
  out.run_version = NOLT_CO_TRY(version->get<int64_t>(0));
  // The bumps share the transaction with the restore, so the three versions change together or not
  // at all.
  NOLT_CO_LET(project_version, pg::one_value<int64_t>(tx, pg::kBumpProject, project));
  out.project_version = project_version;
  NOLT_CO_LET(global_version, pg::one_value<int64_t>(tx, pg::kBumpGlobal, none));
  out.global_version = global_version;
  NOLT_CO_LET(later_ms, pg::fetch_server_now_ms(tx.connection()));
  out.now_ms = later_ms;
  NOLT_CO_CHECK(tx.commit());
  out.code = Code::untrashed;
  co_return out;
}

// Also used after a transaction error, where the client gets only a general text and the detail
// goes to the log.
nolt::RestoreRunResponse not_attempted(std::string_view error) {
  nolt::RestoreRunResponse answer;
  answer.set_outcome(nolt::LIFECYCLE_OUTCOME_FAILED);
  answer.set_error(std::string(error));
  return answer;
}

void log_restore_failure(const RunKey& key, const nolt::Error& error) {
  NOLT_LOG(error, kRestoreRunTarget, "RestoreRun failed: " + error.to_string(),
           {"project_id", key.project_id}, {"run_id", key.run_id});
}

}  // namespace

boost::asio::awaitable<StatusResult<nolt::RestoreRunResponse>> apply_restore_run(
    const QueryStores& stores, nolt::RestoreRunRequest request) {
  NOLT_CO_TRY(validate_run_key(request.project_id(), request.run_id()));
  const RunKey key{request.project_id(), request.run_id()};
  // The wait for the run lock is bounded, so a busy run gives a FAILED answer instead of a hanging
  // call. The guard lives to the end of the coroutine and so covers the publishing below as well.
  auto guard = co_await nolt::async::with_deadline(*stores.clock, kMutationLockWait,
                                                   stores.locks->lock_run_exclusive(key));
  if (!guard) co_return not_attempted("run is busy; restore was not attempted");

  auto pool = request_pool(stores);
  // Starts out as the pool-closed error, so a missing pool takes the same path as a failed
  // transaction.
  nolt::Result<Restored> done = std::unexpected(pg::pool_closed_error());
  if (pool) done = co_await restore_transaction(**pool, key);
  if (!done) {
    log_restore_failure(key, done.error());
    // When a commit fails, the change may or may not have taken effect, so there are no versions
    // to announce; a resync is published in their place.
    publish_resync(stores);
    co_return not_attempted("internal restore error");
  }
  // A run that was not in the Trash is still announced as having changed metrics, but without
  // versions, because none moved.
  if (done->code == Code::untrashed || done->code == Code::not_in_trash) {
    websocket::RunVersionChange change;
    change.metrics_changed_runs.push_back(key.run_id);
    if (done->code == Code::untrashed) {
      change.global_version = static_cast<uint64_t>(done->global_version);
      change.run_versions.emplace_back(key.run_id, static_cast<uint64_t>(done->run_version));
      change.project_versions.emplace_back(key.project_id,
                                           static_cast<uint64_t>(done->project_version));
    }
    websocket::publish_version_change(stores.versions, std::move(change));
  }
  if (done->code == Code::untrashed) {
    // The name and exit code were read before the update, which does not touch them; the status is
    // judged at the clock reading taken after it.
    const pg::RunRow& run = done->row->run;
    notify_watchdog_if_enabled(stores, nolt::RUN_LIFECYCLE_EVENT_RESTORED, key.project_id,
                               key.run_id, run.run_name, run.exit_code,
                               run_status_class(run, done->now_ms));
  }
  nolt::RestoreRunResponse answer;
  // Shifts by one onto the wire enum: untrashed 0 becomes 1 and unrecoverable 3 becomes 4.
  answer.set_outcome(static_cast<nolt::LifecycleOutcome>(static_cast<int>(done->code) + 1));
  co_return answer;
}

}  // namespace nolt_server::query
