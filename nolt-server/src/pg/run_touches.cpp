/*
 * Records new activity for a batch of runs with up to two statements, each run on the pool outside
 * a shared transaction. bump_touched_runs spreads the runs over five parallel arrays, kRunUpdate
 * joins them to the runs table and answers with new versions and an exit code flag, and the
 * projects of flagged runs go on to kProjectUpdate.
 */
#include "nolt-server/src/pg/run_touches.h"

#include <algorithm>

#include "nolt-server/src/pg/params.h"

namespace nolt_server::pg {

namespace {

// GREATEST skips NULLs in PostgreSQL: a stored 5000 stays for a given 3000 or NULL, and an empty
// column takes the first time given. UPDATE ... FROM changes a row once even if several source
// rows match, using one of them, so a run listed twice is not merged and its version rises by 1.
constexpr std::string_view kRunUpdate =
    "UPDATE runs SET\n"
    "version = version + 1,\n"
    "last_main_metric_at = GREATEST(\n"
    "runs.last_main_metric_at,\n"
    "to_timestamp(touched.main_ms / 1000.0)\n"
    "),\n"
    "last_system_metric_at = GREATEST(\n"
    "runs.last_system_metric_at,\n"
    "to_timestamp(touched.sys_ms / 1000.0)\n"
    "),\n"
    "last_ingested_at = GREATEST(\n"
    "runs.last_ingested_at,\n"
    "to_timestamp(touched.ingested_ms / 1000.0)\n"
    ")\n"
    "FROM (\n"
    "SELECT * FROM UNNEST(\n"
    "$1::TEXT[], $2::TEXT[], $3::BIGINT[], $4::BIGINT[], $5::BIGINT[]\n"
    ") AS u(project_id, run_id, main_ms, sys_ms, ingested_ms)\n"
    ") AS touched\n"
    "WHERE runs.project_id = touched.project_id\n"
    "AND runs.run_id = touched.run_id\n"
    "AND runs.deleted_at IS NULL\n"
    "RETURNING runs.project_id, runs.run_id, runs.version,\n"
    "runs.exit_code IS NOT NULL AS needs_project_refresh";

constexpr std::string_view kProjectUpdate =
    "UPDATE projects SET version = version + 1\n"
    "WHERE project_id = ANY($1)\n"
    "RETURNING project_id, version";

}  // namespace

asio::awaitable<nolt::Result<TouchedVersions>> bump_touched_runs(
    Pool& pool, std::span<const TouchedRun> runs) {
  std::vector<std::string> projects, run_ids;
  std::vector<std::optional<std::int64_t>> main_ms, sys_ms;
  std::vector<std::int64_t> ingested_ms;
  // Each run adds one element to each array, absent times included, so index i means the same run
  // in all five.
  for (const auto& run : runs) {
    projects.emplace_back(run.project_id);
    run_ids.emplace_back(run.run_id);
    main_ms.push_back(run.main_ms);
    sys_ms.push_back(run.sys_ms);
    ingested_ms.push_back(run.ingested_ms);
  }
  Params params;
  params.add(text_array(projects));
  params.add(text_array(run_ids));
  params.add(bigint_array(main_ms));
  params.add(bigint_array(sys_ms));
  params.add(bigint_array(ingested_ms));
  NOLT_CO_LET(rows, pool.query(kRunUpdate, params));

  TouchedVersions update;
  std::vector<std::string> refresh;
  // The answer's order need not be that of the input, and skipped runs have no row, so ids are
  // read from the rows.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    auto project_id = row.get<std::string>(0);
    auto run_id = row.get<std::string>(1);
    auto version = row.get<std::int64_t>(2);
    auto needs_refresh = row.get<bool>(3);
    if (!project_id || !run_id || !version || !needs_refresh) {
      co_return nolt::fail("reading the run update's answer");
    }
    update.run_versions.emplace_back(std::move(*run_id), *version);
    if (*needs_refresh) refresh.push_back(std::move(*project_id));
  }
  // std::unique drops only adjacent equals, hence the sort: b, a, b becomes a, b.
  std::sort(refresh.begin(), refresh.end());
  refresh.erase(std::unique(refresh.begin(), refresh.end()), refresh.end());
  if (refresh.empty()) co_return update;

  Params project_params;
  project_params.add(text_array(refresh));
  NOLT_CO_LET(projects_rows, pool.query(kProjectUpdate, project_params));
  for (std::size_t i = 0; i < projects_rows.size(); ++i) {
    auto project_id = projects_rows[i].get<std::string>(0);
    auto version = projects_rows[i].get<std::int64_t>(1);
    if (!project_id || !version) co_return nolt::fail("reading the project update's answer");
    update.project_versions.emplace_back(std::move(*project_id), *version);
  }
  co_return update;
}

}  // namespace nolt_server::pg
