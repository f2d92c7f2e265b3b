/*
 * Brings the PostgreSQL tables to the layout the server works with, using statements that can be
 * repeated on a database already set up. ensure_postgres_schema goes through the table steps, the
 * tombstone column, the run id registry and the remaining tables in that order. The other two
 * public functions use run_metrics, so they need it to have finished first. Outside the registry's
 * transaction each statement commits by itself: after a failure the earlier ones stay, and a later
 * call passes over them again.
 */
#include "nolt-server/src/pg/schema.h"

#include <string_view>

#include "common/core/env.h"
#include "common/core/error.h"
#include "common/core/log.h"

namespace nolt_server::pg {

using nolt::Error;
using nolt::Result;

namespace {

// The table statements, each on the pool in its own implicit transaction.
constexpr std::string_view kTableSteps[] = {
    R"(CREATE TABLE IF NOT EXISTS global_seq (
id SMALLINT PRIMARY KEY DEFAULT 1 CHECK (id = 1),
version BIGINT NOT NULL DEFAULT 0
))",
    "INSERT INTO global_seq (id, version) VALUES (1, 0) ON CONFLICT DO NOTHING",
    R"(CREATE TABLE IF NOT EXISTS projects (
project_id TEXT PRIMARY KEY,
version BIGINT NOT NULL DEFAULT 0,
next_run_ordinal BIGINT NOT NULL DEFAULT 1,
created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
))",
    R"(ALTER TABLE projects
ADD COLUMN IF NOT EXISTS next_run_ordinal BIGINT NOT NULL DEFAULT 1)",
    R"(CREATE TABLE IF NOT EXISTS runs (
project_id TEXT NOT NULL REFERENCES projects(project_id),
run_id TEXT NOT NULL,
run_name TEXT NOT NULL,
ordinal BIGINT NOT NULL,
version BIGINT NOT NULL DEFAULT 0,
rich_writer_epoch BIGINT NOT NULL DEFAULT 0,
created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
PRIMARY KEY (project_id, run_id),
UNIQUE (project_id, ordinal)
))",
    "ALTER TABLE runs ADD COLUMN IF NOT EXISTS last_main_metric_at TIMESTAMPTZ",
    "ALTER TABLE runs ADD COLUMN IF NOT EXISTS last_system_metric_at TIMESTAMPTZ",
    "ALTER TABLE runs ADD COLUMN IF NOT EXISTS last_ingested_at TIMESTAMPTZ",
    "ALTER TABLE runs ADD COLUMN IF NOT EXISTS exit_code INTEGER",
    "ALTER TABLE runs ADD COLUMN IF NOT EXISTS terminated_at TIMESTAMPTZ",
    "ALTER TABLE runs ADD COLUMN IF NOT EXISTS deleted_at TIMESTAMPTZ",
    "ALTER TABLE runs ADD COLUMN IF NOT EXISTS purging_at TIMESTAMPTZ",
    "ALTER TABLE runs ADD COLUMN IF NOT EXISTS purge_attempt_at TIMESTAMPTZ",
    "ALTER TABLE runs ADD COLUMN IF NOT EXISTS rich_writer_epoch BIGINT NOT NULL DEFAULT 0",
    R"(DO $$ BEGIN
IF NOT EXISTS (
SELECT 1 FROM pg_constraint
WHERE conname = 'runs_rich_writer_epoch_range'
AND conrelid = 'runs'::regclass
) THEN
ALTER TABLE runs ADD CONSTRAINT runs_rich_writer_epoch_range
CHECK (rich_writer_epoch >= 0 AND rich_writer_epoch <= 4294967295)
NOT VALID;
END IF;
END $$)",
    R"(CREATE TABLE IF NOT EXISTS rich_mutation_heads (
project_id TEXT NOT NULL,
run_id TEXT NOT NULL,
metric_name TEXT NOT NULL,
tag TEXT NOT NULL,
step BIGINT NOT NULL,
mutation_version NUMERIC(20, 0) NOT NULL
CHECK (mutation_version >= 1 AND mutation_version <= 18446744073709551615),
public_resource_id TEXT NOT NULL,
PRIMARY KEY (project_id, run_id, metric_name, tag, step),
FOREIGN KEY (project_id, run_id) REFERENCES runs(project_id, run_id) ON DELETE CASCADE
))",
    R"(UPDATE runs SET purge_attempt_at = purging_at
WHERE purging_at IS NOT NULL AND purge_attempt_at IS NULL)",
    R"(CREATE INDEX IF NOT EXISTS idx_runs_project_ordinal_desc
ON runs (project_id, ordinal DESC))",
    R"(CREATE INDEX IF NOT EXISTS idx_runs_active_project_ordinal_desc
ON runs (project_id, ordinal DESC)
WHERE deleted_at IS NULL)",
    R"(CREATE INDEX IF NOT EXISTS idx_runs_trash_expiry
ON runs (deleted_at)
WHERE deleted_at IS NOT NULL)",
    R"(CREATE INDEX IF NOT EXISTS idx_runs_trash_page_newest
ON runs (deleted_at DESC, project_id, ordinal DESC, run_id)
WHERE deleted_at IS NOT NULL)",
    "DROP INDEX IF EXISTS idx_runs_trash_page",
    R"(CREATE INDEX IF NOT EXISTS idx_runs_purging
ON runs (purging_at)
WHERE purging_at IS NOT NULL)",
    R"(CREATE INDEX IF NOT EXISTS idx_runs_purge_attempt_queue
ON runs (purge_attempt_at, project_id, run_id)
WHERE deleted_at IS NOT NULL AND purge_attempt_at IS NOT NULL)",
    R"(CREATE INDEX IF NOT EXISTS idx_runs_purge_deadline_queue
ON runs (deleted_at, project_id, run_id)
WHERE deleted_at IS NOT NULL AND purge_attempt_at IS NULL)",
    R"(CREATE INDEX IF NOT EXISTS idx_runs_active_liveness
ON runs ((COALESCE(last_system_metric_at, last_main_metric_at, created_at)))
WHERE exit_code IS NULL AND deleted_at IS NULL)",
    "DROP INDEX IF EXISTS idx_runs_liveness",
    R"(UPDATE projects AS p
SET next_run_ordinal = maxima.next_run_ordinal
FROM (
SELECT project_id, MAX(ordinal) + 1 AS next_run_ordinal
FROM runs
GROUP BY project_id
) AS maxima
WHERE p.project_id = maxima.project_id
AND p.next_run_ordinal < maxima.next_run_ordinal)",
    R"(CREATE TABLE IF NOT EXISTS purged_runs (
project_id TEXT NOT NULL,
run_id TEXT NOT NULL,
terminal_version BIGINT NOT NULL DEFAULT 9223372036854775807,
purged_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
PRIMARY KEY (project_id, run_id)
))",
    R"(ALTER TABLE purged_runs
ADD COLUMN IF NOT EXISTS terminal_version BIGINT)",
};

// The last table step adds terminal_version without a default, so tombstones in an older table
// hold NULL there. In a table created with the column no row matches.
constexpr std::string_view kBackfillTerminalVersion =
    R"(UPDATE purged_runs SET terminal_version = $1
WHERE terminal_version IS NULL)";
// Comes after the backfill, since SET NOT NULL fails while a NULL remains. The default is set here
// too because a column added by ALTER has none, unlike one made by CREATE TABLE.
constexpr std::string_view kTerminalVersionNotNull = R"(ALTER TABLE purged_runs
ALTER COLUMN terminal_version SET NOT NULL,
ALTER COLUMN terminal_version SET DEFAULT 9223372036854775807)";

// The key is run_id alone, so an id belongs to one project in the whole database; the key of runs
// would allow the same run_id under two projects.
constexpr std::string_view kCreateRunIds =
    "CREATE TABLE IF NOT EXISTS run_ids (run_id TEXT PRIMARY KEY, project_id TEXT NOT NULL)";
// SHARE mode conflicts with the lock that INSERT, UPDATE and DELETE take, while plain reads go on.
// It lasts until the transaction ends.
constexpr std::string_view kLockRuns = "LOCK TABLE runs, purged_runs IN SHARE MODE";
// The run ids known to the data: live and purged runs.
#define NOLT_KNOWN_RUNS(UNION) \
  "SELECT project_id, run_id FROM runs\n" UNION "\nSELECT project_id, run_id FROM purged_runs"

// clang-format off
constexpr std::string_view kCrossProjectDuplicate = R"(SELECT run_id, COUNT(DISTINCT project_id)::BIGINT
FROM (
)" NOLT_KNOWN_RUNS("UNION ALL") R"(
) AS known_runs
GROUP BY run_id
HAVING COUNT(DISTINCT project_id) > 1
ORDER BY run_id
LIMIT 1)";
// MIN(project_id) satisfies the GROUP BY; kCrossProjectDuplicate has already shown a single
// project per run id, so there is nothing to choose between. DO NOTHING keeps rows registered
// earlier, even ones that disagree, and leaves them to kRegistryConflicts.
constexpr std::string_view kRegisterRunIds = R"(INSERT INTO run_ids (run_id, project_id)
SELECT run_id, MIN(project_id)
FROM (
)" NOLT_KNOWN_RUNS("UNION ALL") R"(
) AS known_runs
GROUP BY run_id
ON CONFLICT (run_id) DO NOTHING)";
// UNION drops repeated pairs, so a run found in both tables counts once in the number reported.
// Without conflicts the aggregates still give one row, with a count of 0 and a NULL id.
constexpr std::string_view kRegistryConflicts = R"(SELECT COUNT(*)::BIGINT, MIN(known_runs.run_id)
FROM (
)" NOLT_KNOWN_RUNS("UNION") R"(
) AS known_runs
JOIN run_ids USING (run_id)
WHERE known_runs.project_id <> run_ids.project_id)";
// clang-format on
#undef NOLT_KNOWN_RUNS

// Made without a foreign key to runs; ensure_run_metrics_foreign_key adds it as a separate step.
constexpr std::string_view kCreateRunMetrics = R"(CREATE TABLE IF NOT EXISTS run_metrics (
project_id TEXT NOT NULL,
run_id TEXT NOT NULL,
metric_name TEXT NOT NULL,
metric_type TEXT NOT NULL,
PRIMARY KEY (project_id, run_id, metric_name)
))";
constexpr std::string_view kCreateSchemaMigrations =
    R"(CREATE TABLE IF NOT EXISTS schema_migrations (
name TEXT PRIMARY KEY,
applied_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
))";
// Only records the two names as applied; nothing is migrated by it. A name already present keeps
// its first applied_at.
constexpr std::string_view kRecordMigrations = R"(INSERT INTO schema_migrations (name)
VALUES ('backfill_existing_runs_finished'),
('seed_run_metrics_from_clickhouse')
ON CONFLICT (name) DO NOTHING)";

// run_metrics is searched as well because, without a validated foreign key, its rows can name a
// project that projects lacks.
constexpr std::string_view kTrashInUse =
    R"(SELECT EXISTS(SELECT 1 FROM projects WHERE project_id = $1)
OR EXISTS(SELECT 1 FROM run_metrics WHERE project_id = $1))";

// PostgreSQL has no IF NOT EXISTS for ADD CONSTRAINT, so the catalog is asked for this name on
// this table. NOT VALID leaves existing rows unchecked, while new and changed ones are checked at
// once. The cascade deletes a run's metric rows together with the run.
constexpr std::string_view kRunMetricsForeignKey = R"(DO $$
BEGIN
IF NOT EXISTS (
SELECT 1 FROM pg_constraint
WHERE conname = 'run_metrics_run_fk'
AND conrelid = 'run_metrics'::regclass
) THEN
ALTER TABLE run_metrics
ADD CONSTRAINT run_metrics_run_fk
FOREIGN KEY (project_id, run_id)
REFERENCES runs(project_id, run_id)
ON DELETE CASCADE
NOT VALID;
END IF;
END $$)";

// Equal to the column default 9223372036854775807 in the SQL, so backfilled tombstones match those
// written with the default.
constexpr int64_t kTerminalVersionOfOldTombstones = INT64_MAX;
// Has to stay equal to kTrashProjectId in run_init.cpp, which refuses new runs under this id; the
// check here covers data already stored.
constexpr const char* kTrashProject = "trash";

// After the tables: registers every known run id with its one project, in one transaction
// that holds the run tables still; either refusal rolls everything back, run_ids included.
asio::awaitable<Result<void>> migrate_run_id_ownership(Pool& pool) {
  NOLT_CO_LET(tx, pool.begin());
  // PostgreSQL can roll back a CREATE TABLE, so a refusal on a first start leaves no half-filled
  // registry behind.
  NOLT_CO_CHECK(tx.query(kCreateRunIds));
  // Taken before the first check, so that both checks and the registration work on the same set of
  // runs.
  NOLT_CO_CHECK(tx.query(kLockRuns));

  // Has to come before the registration, where MIN(project_id) would quietly pick one of several
  // projects.
  NOLT_CO_LET(duplicates, tx.query(kCrossProjectDuplicate));
  if (auto row = duplicates.first()) {
    auto run_id = NOLT_CO_TRY(row->get<std::string>(0));
    co_await tx.rollback();
    co_return std::unexpected(Error(fmt::format(
        "run-ID ownership migration found cross-project duplicate Some({}); resolve it before "
        "restarting",
        nolt::env::quoted(run_id))));
  }

  NOLT_CO_CHECK(tx.query(kRegisterRunIds));

  // Runs after the insert to catch what it passed over: if run_ids maps r1 to project a while runs
  // has r1 in b, DO NOTHING keeps a, and the join counts one conflict.
  NOLT_CO_LET(conflicts, tx.query(kRegistryConflicts));
  // one() fits because an aggregate without GROUP BY returns exactly one row.
  auto row = NOLT_CO_TRY(conflicts.one());
  auto count = NOLT_CO_TRY(row.get<int64_t>(0));
  if (count > 0) {
    auto first = NOLT_CO_TRY(row.get<std::optional<std::string>>(1));
    co_await tx.rollback();
    co_return std::unexpected(Error(
        fmt::format("run-ID ownership registry conflicts with existing data: {} run(s), first {}",
                    count, first.value_or(""))));
  }
  co_return co_await tx.commit();
}

}  // namespace

asio::awaitable<Result<void>> ensure_postgres_schema(Pool& pool) {
  // The order of the steps matters: projects exists before runs refers to it, and columns are
  // added before the indexes and updates that use them.
  for (std::string_view step : kTableSteps) NOLT_CO_CHECK(pool.query(step));
  NOLT_CO_CHECK(pool.query(kBackfillTerminalVersion, Params::of(kTerminalVersionOfOldTombstones)));
  NOLT_CO_CHECK(pool.query(kTerminalVersionNotNull));
  // Reads purged_runs, so it needs the table steps done. A refusal ends the setup before
  // run_metrics is created.
  NOLT_CO_CHECK(migrate_run_id_ownership(pool));
  NOLT_CO_CHECK(pool.query(kCreateRunMetrics));
  NOLT_CO_CHECK(pool.query(kCreateSchemaMigrations));
  NOLT_CO_CHECK(pool.query(kRecordMigrations));
  NOLT_LOG(info, "nolt_server::pg", "Postgres schema ready");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ensure_trash_project_absent(Pool& pool) {
  NOLT_CO_LET(rows, pool.query(kTrashInUse, Params::of(kTrashProject)));
  auto row = NOLT_CO_TRY(rows.one());
  auto in_use = NOLT_CO_TRY(row.get<bool>(0));
  if (in_use) {
    co_return std::unexpected(Error(fmt::format(
        "project id \"{}\" is reserved for the Trash route but already exists in Postgres; move "
        "that project to another id in both Postgres and ClickHouse before starting this server",
        kTrashProject)));
  }
  co_return Result<void>{};
}

// Once the constraint is in place, a run_metrics row for a run absent from runs is rejected, so
// the run has to be stored before its metrics.
asio::awaitable<Result<void>> ensure_run_metrics_foreign_key(Pool& pool) {
  NOLT_CO_CHECK(pool.query(kRunMetricsForeignKey));
  co_return Result<void>{};
}

}  // namespace nolt_server::pg
