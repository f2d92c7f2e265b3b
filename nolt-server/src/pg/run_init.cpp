/*
 * Makes a run ready for writing inside one database transaction and announces the change once it
 * is committed. create_or_resume_run checks its arguments and takes the run's shared lock,
 * create_or_resume_run_locked runs the transaction and publishes, and run_transaction issues the
 * SQL, going from the project to the run id registry to the run row. A RunInitOutcome is filled
 * step by step along the way. A refusal travels as a value of Decision and a database failure as
 * the error of Result; both reach the caller as an InitRunError.
 */
#include "nolt-server/src/pg/run_init.h"

#include "common/core/error.h"
#include "nolt-server/src/pg/one_value.h"
#include "nolt-server/src/pg/snapshots.h"
#include "nolt-server/src/pg/version_statements.h"

namespace nolt_server::pg {

using nolt::Result;

namespace {

constexpr std::string_view kTrashProjectId = "trash";

// RETURNING gives a row only when the insert took place, so an empty answer means the project was
// already there.
constexpr std::string_view kInsertProject = R"(INSERT INTO projects (project_id) VALUES ($1)
ON CONFLICT (project_id) DO NOTHING
RETURNING project_id)";
// A conflict returns no row whoever holds the id, so an empty answer needs kRunIdOwner to tell
// this project's earlier claim from another project's.
constexpr std::string_view kClaimRunId = R"(INSERT INTO run_ids (run_id, project_id) VALUES ($1, $2)
ON CONFLICT (run_id) DO NOTHING
RETURNING project_id)";
constexpr std::string_view kRunIdOwner = "SELECT project_id FROM run_ids WHERE run_id = $1";
// FOR UPDATE holds the row until the transaction ends, so the trash columns cannot change between
// the check and the later writes. clock_timestamp() moves on during a transaction, while NOW()
// would stay at its start and ignore time spent waiting for locks.
constexpr std::string_view kLockRun = R"(SELECT (EXTRACT(EPOCH FROM deleted_at) * 1000)::BIGINT,
(EXTRACT(EPOCH FROM purging_at) * 1000)::BIGINT,
(EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT
FROM runs WHERE project_id = $1 AND run_id = $2
FOR UPDATE)";
// last_system_metric_at has to become NULL: the liveness index in schema.cpp takes the system time
// before the main one, so an old system time would hide the fresh last_main_metric_at.
constexpr std::string_view kResumeRun = R"(UPDATE runs
SET exit_code = NULL,
terminated_at = NULL,
last_main_metric_at = clock_timestamp(),
last_system_metric_at = NULL,
version = version + 1
WHERE project_id = $1 AND run_id = $2 AND deleted_at IS NULL
RETURNING version)";
constexpr std::string_view kTombstoneExists = R"(SELECT EXISTS(
SELECT 1 FROM purged_runs WHERE project_id = $1 AND run_id = $2
))";
// Returns the value before the increment: with next_run_ordinal at 5 the run gets 5 and 6 is
// stored. The update locks the project row, so concurrent creations get different ordinals.
constexpr std::string_view kTakeOrdinal = R"(UPDATE projects
SET next_run_ordinal = next_run_ordinal + 1
WHERE project_id = $1
RETURNING next_run_ordinal - 1)";
// $5 is in milliseconds, and dividing by 1000.0 keeps the fraction: 1500 becomes 1.5 seconds. A
// NULL $5 stays NULL through to_timestamp, and COALESCE then takes NOW().
constexpr std::string_view kInsertRun =
    R"(INSERT INTO runs (project_id, run_id, run_name, ordinal, created_at)
VALUES ($1, $2, $3, $4,
COALESCE(to_timestamp($5::BIGINT / 1000.0), NOW()))
RETURNING ordinal)";
// At 4294967295, the largest uint32_t and the limit of the table's check constraint, no row
// matches. The empty answer then reports exhaustion instead of a constraint error.
constexpr std::string_view kIssueEpoch = R"(UPDATE runs
SET rich_writer_epoch = rich_writer_epoch + 1
WHERE project_id = $1 AND run_id = $2
AND rich_writer_epoch < 4294967295
RETURNING rich_writer_epoch)";

// The transaction's answer: its outcome, or the refusal it rolled back for. A failure of the
// client is the error of the Result.
using Decision = std::variant<RunInitOutcome, InitRunError>;

// A refusal ends the transaction in a rollback, which keeps the connection usable. (The refusal
// is built outside the co_await: g++ 12 frees a braced temporary inside one twice.)
#define REFUSE(tx, ...)              \
  do {                               \
    co_await (tx).rollback();        \
    co_return Decision(__VA_ARGS__); \
  } while (0)

// The run state decision of an existing row, or nothing for an active run.
std::optional<RunTrashState> refused_state(std::optional<int64_t> deleted_at_ms,
                                           std::optional<int64_t> purging_at_ms, int64_t now_ms) {
  // Tested first, since a run being purged can have deleted_at set as well.
  if (purging_at_ms) return RunTrashState::Purging;
  if (deleted_at_ms) {
    // The deadline itself already counts as Expired: for a run deleted at 1000 the deadline is
    // 604801000, so 604800999 gives Trashed and 604801000 gives Expired. kLookupRunStates draws
    // the same boundary.
    return purge_deadline_ms(*deleted_at_ms) > now_ms ? RunTrashState::Trashed
                                                      : RunTrashState::Expired;
  }
  return std::nullopt;
}

// key and run_name are not copied, so they must outlive the coroutine; the caller awaits it at
// once.
asio::awaitable<Result<Decision>> run_transaction(Pool& pool, const RunKey& key,
                                                  std::string_view run_name,
                                                  std::optional<int64_t> created_at_ms) {
  const auto project = Params::of(key.project_id);
  const auto run = Params::of(key.project_id, key.run_id);
  RunInitOutcome outcome;

  NOLT_CO_LET(tx, pool.begin());
  NOLT_CO_LET(created, tx.query(kInsertProject, project));
  if (!created.empty()) {
    const Params none;
    NOLT_CO_LET(global, one_value<int64_t>(tx, kBumpGlobal, none));
    outcome.global_version = global;
  }
  NOLT_CO_CHECK(tx.query(kLockProject, project));

  NOLT_CO_LET(claimed, tx.query(kClaimRunId, Params::of(key.run_id, key.project_id)));
  // An empty claim is normal for a run id registered before; only a different owner is refused.
  // That rollback also undoes a project inserted above.
  if (claimed.empty()) {
    NOLT_CO_LET(owner, one_value<std::string>(tx, kRunIdOwner, Params::of(key.run_id)));
    if (owner != key.project_id) {
      REFUSE(tx, InitRunIdOwnedElsewhere{key.run_id, key.project_id});
    }
  }

  NOLT_CO_LET(existing, tx.query(kLockRun, run));
  if (auto row = existing.first()) {
    auto deleted_at_ms = NOLT_CO_TRY(row->get<std::optional<int64_t>>(0));
    auto purging_at_ms = NOLT_CO_TRY(row->get<std::optional<int64_t>>(1));
    auto now_ms = NOLT_CO_TRY(row->get<int64_t>(2));
    if (auto state = refused_state(deleted_at_ms, purging_at_ms, now_ms)) {
      REFUSE(tx, RunRefusedState{key.project_id, key.run_id, *state});
    }
    // With a creation time given, an active run keeps its exit code and times, and run_version
    // stays empty.
    if (!created_at_ms) {
      NOLT_CO_LET(version, one_value<int64_t>(tx, kResumeRun, run));
      outcome.run_version = version;
    }
  } else {
    // A purged run has no row in runs, so its tombstone is what keeps the id from being created
    // again.
    NOLT_CO_LET(purged, one_value<bool>(tx, kTombstoneExists, run));
    if (purged) {
      REFUSE(tx, RunRefusedState{key.project_id, key.run_id, RunTrashState::Purged});
    }
    NOLT_CO_LET(ordinal, one_value<int64_t>(tx, kTakeOrdinal, project));
    NOLT_CO_CHECK(one_value<int64_t>(
        tx, kInsertRun, Params::of(key.project_id, key.run_id, run_name, ordinal, created_at_ms)));
  }

  NOLT_CO_LET(project_version, one_value<int64_t>(tx, kBumpProject, project));
  outcome.project_version = project_version;

  NOLT_CO_LET(read_back, tx.query(kSelectRunRow, run));
  auto row = NOLT_CO_TRY(read_back.one());
  outcome.run = NOLT_CO_TRY(read_run_row(row));

  NOLT_CO_LET(now_ms, fetch_server_now_ms(tx.connection()));
  outcome.server_now_ms = now_ms;

  // Exhaustion undoes everything above, including the creation or resumption and the version
  // bumps.
  NOLT_CO_LET(epochs, tx.query(kIssueEpoch, run));
  auto epoch_row = epochs.first();
  if (!epoch_row) {
    REFUSE(tx, InitRunEpochsExhausted{key.project_id, key.run_id});
  }
  outcome.rich_writer_epoch = static_cast<uint32_t>(NOLT_CO_TRY(epoch_row->get<int64_t>(0)));

  NOLT_CO_CHECK(tx.commit());
  co_return Decision(std::move(outcome));
}

#undef REFUSE

}  // namespace

websocket::RunVersionChange run_init_version_change(const RunKey& key,
                                                    const RunInitOutcome& outcome) {
  websocket::RunVersionChange change;
  if (outcome.global_version) change.global_version = *outcome.global_version;
  if (outcome.run_version) change.run_versions.emplace_back(key.run_id, *outcome.run_version);
  change.project_versions.emplace_back(key.project_id, outcome.project_version);
  return change;
}

asio::awaitable<RunInitResult> create_or_resume_run_locked(Pool& pool,
                                                           const websocket::VersionSender& push,
                                                           const RunKey& key,
                                                           std::string_view run_name,
                                                           std::optional<int64_t> created_at_ms) {
  auto decided = co_await run_transaction(pool, key, run_name, created_at_ms);
  if (!decided) co_return std::unexpected(InitRunDatabaseFailure{std::move(decided).error()});
  if (auto* refused = std::get_if<InitRunError>(&*decided)) {
    co_return std::unexpected(std::move(*refused));
  }
  auto& outcome = std::get<RunInitOutcome>(*decided);
  // Reached only after the commit, so no rolled-back version is announced.
  websocket::publish_version_change(push, run_init_version_change(key, outcome));
  co_return std::move(outcome);
}

asio::awaitable<nolt::StatusResult<RunInitOutcome>> create_or_resume_run(
    Pool& pool, lifecycle::LifecycleLocks& locks, const websocket::VersionSender& push,
    const std::string& project_id, const std::string& run_id, std::string_view run_name,
    std::optional<int64_t> created_at_ms) {
  NOLT_CO_TRY(validate_new_run_key(project_id, run_id));
  if (project_id == kTrashProjectId) {
    co_return std::unexpected(nolt::Status::format(nolt::StatusCode::invalid_argument,
                                                   "project_id '{}' is reserved", kTrashProjectId));
  }
  auto name = NOLT_CO_TRY(validate_run_name(run_name));

  const RunKey key{project_id, run_id};
  std::vector<RunKey> keys{key};
  // guards lives until this coroutine ends, which keeps the lock across both the commit and the
  // publication. Only the copy in keys is moved away; key stays usable for the next call.
  auto guards = co_await locks.lock_runs_shared(std::move(keys));
  auto created = co_await create_or_resume_run_locked(pool, push, key, name, created_at_ms);
  if (!created) co_return std::unexpected(init_run_error_status(std::move(created).error()));
  co_return std::move(*created);
}

}  // namespace nolt_server::pg
