/*
 * Reads the global version, then the project's, then those of the runs, and fills one answer from
 * them. As the statements do not share a snapshot, a change committed between them can show in a
 * later value and be absent from an earlier one.
 */
#include "nolt-server/src/query/poll_versions.h"

#include <string>
#include <vector>

#include "nolt-server/src/pg/params.h"
#include "nolt-server/src/pg/rows.h"
#include "nolt-server/src/pg/run_rows.h"
#include "nolt-server/src/validation.h"

namespace nolt_server::query {

using nolt::Status;
using nolt::StatusCode;
using nolt::StatusResult;

const std::string_view kGlobalVersionSql = "SELECT version FROM global_seq WHERE id = 1";
// The COALESCE around the subquery yields a row even for an unknown project, as single_version
// expects exactly one.
const std::string_view kProjectVersionSql =
    "SELECT COALESCE((SELECT version FROM projects WHERE project_id = $1), 0)";
// Starting from UNNEST with left joins gives every wanted id a row. Without a runs row the CASE
// falls to a NULL version, and COALESCE moves on to the tombstone, then 0. An expired run stored
// at 7 reports 8; one stored at 2^63 - 1 is first lowered to 2^63 - 2, so the +1 cannot overflow
// BIGINT.
const std::string_view kRunVersionsSql = R"(SELECT wanted.run_id,
COALESCE(
CASE
WHEN runs.purging_at IS NOT NULL
OR (runs.deleted_at IS NOT NULL
AND runs.deleted_at
+ ($3::BIGINT * INTERVAL '1 millisecond')
<= clock_timestamp())
THEN LEAST(runs.version, $4) + 1
ELSE runs.version
END,
purged_runs.terminal_version,
0
) AS version
FROM UNNEST($2::TEXT[]) AS wanted(run_id)
LEFT JOIN runs ON runs.project_id = $1
AND runs.run_id = wanted.run_id
LEFT JOIN purged_runs ON purged_runs.project_id = $1
AND purged_runs.run_id = wanted.run_id)";

namespace {

Status poll_failed(const nolt::Error& e) {
  return Status::format(StatusCode::internal, "PollVersions failed: {}", e.to_string());
}

// The one version of a one-row, one-column statement.
boost::asio::awaitable<nolt::Result<uint64_t>> single_version(pg::Pool& pool, std::string_view sql,
                                                              const pg::Params& params) {
  NOLT_CO_LET(rows, pool.query(sql, params));
  auto row = NOLT_CO_TRY(rows.one());
  auto version = NOLT_CO_TRY(row.get<int64_t>(0));
  co_return static_cast<uint64_t>(version);
}

}  // namespace

boost::asio::awaitable<StatusResult<nolt::PollVersionsResponse>> poll_versions(
    const QueryStores& stores, nolt::PollVersionsRequest request) {
  auto pool = NOLT_CO_TRY(request_pool(stores, "PollVersions"));
  nolt::PollVersionsResponse answer;

  auto global = co_await single_version(*pool, kGlobalVersionSql, {});
  if (!global) co_return std::unexpected(poll_failed(global.error()));
  answer.set_global_version(*global);

  const std::string& project_id = request.project_id();
  // PostgreSQL text cannot hold a NUL byte, so binding one would fail the whole poll. With such a
  // project, or none, project_version stays unset rather than 0.
  const bool bindable_project = request.has_project_id() && !has_nul_byte(project_id);
  if (bindable_project) {
    auto project = co_await single_version(*pool, kProjectVersionSql, pg::Params::of(project_id));
    if (!project) co_return std::unexpected(poll_failed(project.error()));
    answer.set_project_version(*project);
  }

  auto& versions = *answer.mutable_run_versions();
  std::vector<std::string> wanted;
  if (bindable_project) {
    wanted.reserve(request.run_ids_size());
    for (const std::string& id : request.run_ids()) {
      if (!has_nul_byte(id)) wanted.push_back(id);
    }
  }
  if (!wanted.empty()) {
    auto rows = co_await pool->query(
        kRunVersionsSql, pg::Params::of(project_id, pg::text_array(wanted), pg::TRASH_RETENTION_MS,
                                        kLastBumpableVersion));
    if (!rows) co_return std::unexpected(poll_failed(rows.error()));
    for (size_t i = 0; i < rows->size(); ++i) {
      auto id = (*rows)[i].get<std::string>(0);
      if (!id) co_return std::unexpected(poll_failed(id.error()));
      auto version = (*rows)[i].get<int64_t>(1);
      if (!version) co_return std::unexpected(poll_failed(version.error()));
      // A repeated id comes back as repeated rows, which land on the same map key.
      versions[std::move(*id)] = static_cast<uint64_t>(*version);
    }
  }
  // insert leaves existing keys alone, so versions just read survive, and only ids kept out of the
  // statement get 0.
  for (const std::string& id : request.run_ids()) versions.insert({id, 0});
  co_return answer;
}

}  // namespace nolt_server::query
