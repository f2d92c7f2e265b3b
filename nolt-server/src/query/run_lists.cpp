/*
 * Each call takes a pool from the stores, runs one statement and copies its rows into the answer.
 * A failed query or a row that cannot be decoded ends the call with an INTERNAL status, so no
 * partial list is sent. For a run list, the first row supplies the clock that classes all the
 * rows, and each row is then handed to fill_run_info.
 */
#include "nolt-server/src/query/run_lists.h"

#include "nolt-server/src/pg/params.h"
#include "nolt-server/src/pg/rows.h"
#include "nolt-server/src/pg/run_rows.h"
#include "nolt-server/src/query/run_status.h"
#include "nolt-server/src/validation.h"

namespace nolt_server::query {

using nolt::Status;
using nolt::StatusCode;
using nolt::StatusResult;

namespace {

constexpr std::string_view kListProjects = "SELECT project_id FROM projects ORDER BY project_id";
// No run may live in it; it is dropped after the read, should a row hold it anyway.
constexpr std::string_view kReservedProject = "trash";

Status failed(std::string_view method, const nolt::Error& e) {
  return Status::format(StatusCode::internal, "{} failed: {}", method, e.to_string());
}

}  // namespace

// Built on first use: the projection is a global of another file.
const std::string& list_runs_sql() {
  static const std::string sql = pg::kProjectRunColumns + R"(
FROM runs
WHERE project_id = $1 AND deleted_at IS NULL
ORDER BY ordinal DESC)";
  return sql;
}

boost::asio::awaitable<StatusResult<nolt::ListProjectsResponse>> list_projects(
    const QueryStores& stores) {
  auto pool = NOLT_CO_TRY(request_pool(stores, "ListProjects"));
  auto rows = co_await pool->query(kListProjects);
  if (!rows) co_return std::unexpected(failed("ListProjects", rows.error()));
  nolt::ListProjectsResponse answer;
  for (size_t i = 0; i < rows->size(); ++i) {
    auto id = (*rows)[i].get<std::string>(0);
    if (!id) co_return std::unexpected(failed("ListProjects", id.error()));
    // The id is compared before it is moved into the answer, since afterwards the string no longer
    // holds it.
    if (*id != kReservedProject) answer.add_project_ids(std::move(*id));
  }
  co_return answer;
}

boost::asio::awaitable<StatusResult<nolt::ListRunsResponse>> list_runs(
    const QueryStores& stores, nolt::ListRunsRequest request) {
  // No stored id holds NUL, and such a value cannot be bound.
  if (has_nul_byte(request.project_id())) co_return nolt::ListRunsResponse{};
  auto pool = NOLT_CO_TRY(request_pool(stores, "ListRuns"));
  auto rows = co_await pool->query(list_runs_sql(), pg::Params::of(request.project_id()),
                                   pg::Format::binary);
  if (!rows) co_return std::unexpected(failed("ListRuns", rows.error()));
  nolt::ListRunsResponse answer;
  // The repeated field takes an int for its size, hence the cast; the call only saves regrowth.
  answer.mutable_runs()->Reserve(static_cast<int>(rows->size()));
  int64_t now_ms = 0;
  for (size_t i = 0; i < rows->size(); ++i) {
    auto row = pg::read_project_run_row((*rows)[i]);
    if (!row) co_return std::unexpected(failed("ListRuns", row.error()));
    // The clock and the project version are taken once, from row 0. With no rows project_version
    // stays unset, so a project without live runs and an id that no project has give the same
    // answer.
    if (i == 0) {
      answer.set_project_version(static_cast<uint64_t>(row->project_version));
      now_ms = row->server_now_ms;
    }
    fill_run_info(std::move(row->run), now_ms, *answer.add_runs());
  }
  co_return answer;
}

}  // namespace nolt_server::query
