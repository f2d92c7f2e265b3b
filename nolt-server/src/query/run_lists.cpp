#include "query/run_lists.h"

#include "pg/rows.h"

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

boost::asio::awaitable<StatusResult<nolt::ListProjectsResponse>> list_projects(
    const QueryStores& stores) {
  auto pool = request_pool(stores, "ListProjects");
  if (!pool) co_return std::unexpected(std::move(pool).error());
  auto rows = co_await (*pool)->query(kListProjects);
  if (!rows) co_return std::unexpected(failed("ListProjects", rows.error()));
  nolt::ListProjectsResponse answer;
  for (size_t i = 0; i < rows->size(); ++i) {
    auto id = (*rows)[i].get<std::string>(0);
    if (!id) co_return std::unexpected(failed("ListProjects", id.error()));
    if (*id != kReservedProject) answer.add_project_ids(std::move(*id));
  }
  co_return answer;
}

}  // namespace nolt_server::query
