/*
 * Both list calls build a statement's binds and the run keys for the gate, then share gated_list,
 * which opens the gate, queries and maps the rows. The statements return name and type in the same
 * two columns, which is what lets one mapper serve both.
 */
#include "nolt-server/src/query/metric_lists.h"

#include "nolt-server/src/pg/params.h"
#include "nolt-server/src/pg/rows.h"
#include "nolt-server/src/query/run_read.h"

namespace nolt_server::query {

using nolt::Status;
using nolt::StatusCode;
using nolt::StatusResult;

namespace {

constexpr std::string_view kListMetrics =
    "SELECT metric_name, metric_type FROM run_metrics\n"
    "WHERE project_id = $1 AND run_id = $2\n"
    "ORDER BY metric_name";

// A name may carry different types in different runs, so the types are ranked and the highest
// wins, giving one row per name. NUMERIC in one run and CDN in another rank 2 and 1, so the answer
// is NUMERIC.
constexpr std::string_view kListRunSetMetrics =
    "SELECT metric_name,\n"
    "CASE max(CASE metric_type\n"
    "WHEN 'TEXT_STREAM' THEN 3 WHEN 'NUMERIC' THEN 2 ELSE 1 END)\n"
    "WHEN 3 THEN 'TEXT_STREAM' WHEN 2 THEN 'NUMERIC' ELSE 'CDN' END\n"
    "FROM run_metrics\n"
    "WHERE project_id = $1 AND run_id = ANY($2)\n"
    "GROUP BY metric_name\n"
    "ORDER BY metric_name";

// Runs the statement under the gate of `runs` and maps its rows in their order.
boost::asio::awaitable<StatusResult<nolt::ListMetricsResponse>> gated_list(
    const QueryStores& stores, std::vector<RunKey> runs, std::string_view sql, pg::Params params,
    std::string_view method) {
  auto pool = NOLT_CO_TRY(request_pool(stores));
  // guards stays in scope until the rows are mapped. A refusal by the gate leaves here, before the
  // statement runs.
  NOLT_CO_LET(guards, open_run_read(*stores.locks, *pool, std::move(runs)));
  auto rows = co_await pool->query(sql, params);
  // Query and column errors share this INTERNAL answer; a bad row discards the rows already
  // mapped.
  auto fail = [&](const nolt::Error& e) {
    return std::unexpected(
        Status::format(StatusCode::internal, "{} failed: {}", method, e.to_string()));
  };
  if (!rows) co_return fail(rows.error());
  nolt::ListMetricsResponse answer;
  for (size_t i = 0; i < rows->size(); ++i) {
    auto name = (*rows)[i].get<std::string>(0);
    if (!name) co_return fail(name.error());
    auto type = (*rows)[i].get<std::string>(1);
    if (!type) co_return fail(type.error());
    nolt::MetricInfo* info = answer.add_metrics();
    info->set_metric_name(std::move(*name));
    info->set_metric_type(metric_type_of(*type));
  }
  co_return answer;
}

}  // namespace

// The fallback matches the ELSE branches of kListRunSetMetrics; a new kind has to be added in both
// places, or the run-set list would report it as CDN.
nolt::MetricType metric_type_of(std::string_view stored) {
  if (stored == "NUMERIC") return nolt::NUMERIC;
  if (stored == "TEXT_STREAM") return nolt::TEXT_STREAM;
  return nolt::CDN;
}

boost::asio::awaitable<StatusResult<nolt::ListMetricsResponse>> list_metrics(
    const QueryStores& stores, nolt::ListMetricsRequest request) {
  std::vector<RunKey> runs{RunKey{request.project_id(), request.run_id()}};
  pg::Params params = pg::Params::of(request.project_id(), request.run_id());
  co_return co_await gated_list(stores, std::move(runs), kListMetrics, std::move(params),
                                "ListMetrics");
}

boost::asio::awaitable<StatusResult<nolt::ListMetricsResponse>> list_run_set_metrics(
    const QueryStores& stores, nolt::ListRunSetMetricsRequest request) {
  if (request.run_ids().empty()) co_return nolt::ListMetricsResponse{};
  std::vector<RunKey> runs;
  std::vector<std::string> run_ids(request.run_ids().begin(), request.run_ids().end());
  // The gate keys and the bound array come from the same ids, so the statement reads no run that
  // was not put to the gate. A repeated id adds no row, since ANY only tests membership.
  for (const auto& id : run_ids) runs.push_back({request.project_id(), id});
  pg::Params params = pg::Params::of(request.project_id(), pg::text_array(run_ids));
  co_return co_await gated_list(stores, std::move(runs), kListRunSetMetrics, std::move(params),
                                "ListRunSetMetrics");
}

}  // namespace nolt_server::query
