// The statements of one TrashRuns chunk transaction, in the order it runs them: lock the rows
// ($1 project, $2 ids), then (after the clock) trash the live ones ($3 now_ms, $4 pending ingest
// times), bump the project and the global version, and look up the purge tombstones ($1, $2).
#pragma once

#include <string>
#include <string_view>

#include "nolt-server/src/pg/run_rows.h"
#include "nolt-server/src/pg/version_statements.h"

namespace nolt_server::query::trash_sql {

inline constexpr std::string_view kTrashUpdate = R"(UPDATE runs
SET deleted_at = to_timestamp($3::DOUBLE PRECISION / 1000.0),
purging_at = NULL,
purge_attempt_at = NULL,
last_ingested_at = GREATEST(
runs.last_ingested_at,
to_timestamp(pending.ingested_ms / 1000.0)
),
version = version + 1
FROM UNNEST($2::TEXT[], $4::BIGINT[])
AS pending(run_id, ingested_ms)
WHERE runs.project_id = $1
AND runs.run_id = pending.run_id
AND runs.deleted_at IS NULL)";
using pg::kBumpGlobal;
using pg::kBumpProject;
inline constexpr std::string_view kPurgedIds =
    "SELECT run_id FROM purged_runs WHERE project_id = $1 AND run_id = ANY($2)";

inline const std::string& lock_rows_sql() {
  static const std::string sql =
      pg::kTrashedRunProjection + "\nWHERE project_id = $1 AND run_id = ANY($2)\nFOR UPDATE";
  return sql;
}

}  // namespace nolt_server::query::trash_sql
