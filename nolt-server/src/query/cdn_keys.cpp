#include "nolt-server/src/query/cdn_keys.h"

#include <limits>
#include <map>
#include <tuple>

#include "nolt-server/src/clickhouse/fetch.h"
#include "nolt-server/src/clickhouse/literal.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "nolt-server/src/query/run_read.h"

namespace nolt_server::query {

using nolt::Status;
using nolt::StatusCode;
using nolt::StatusResult;

namespace {

constexpr std::string_view kCdnKeys =
    "SELECT project_id, run_id, metric_name, step,\n"
    "argMax(cdn_key, tuple(is_versioned, mutation_version, inserted_at)) AS cdn_key\n"
    "FROM (\n"
    "SELECT project_id, run_id, metric_name, tag, step,\n"
    "assumeNotNull(cdn_key) AS cdn_key,\n"
    "toUInt8(0) AS is_versioned,\n"
    "toUInt64(0) AS mutation_version,\n"
    "inserted_at\n"
    "FROM vadr2.metrics FINAL\n"
    "WHERE (project_id, run_id, metric_name) IN ({0})\n"
    "AND step >= ? AND step <= ? AND cdn_key IS NOT NULL\n"
    "UNION ALL\n"
    "SELECT project_id, run_id, metric_name, tag, step, cdn_key,\n"
    "toUInt8(1) AS is_versioned, mutation_version, inserted_at\n"
    "FROM vadr2.rich_metrics FINAL\n"
    "WHERE (project_id, run_id, metric_name) IN ({0})\n"
    "AND step >= ? AND step <= ?\n"
    ")\n"
    "GROUP BY project_id, run_id, metric_name, tag, step\n"
    "ORDER BY project_id, run_id, metric_name, step";

Status cdn_query_failed(const nolt::Error& e) {
  return Status::format(StatusCode::internal, "CDN query failed: {}", e.to_string());
}

// The aliased `cdn_key` would otherwise shadow the stored column in `cdn_key IS NOT NULL`, which
// then never fails and lets numeric points through as empty keys. Many refs need a larger
// statement than ClickHouse's default allows.
clickhouse::Client cdn_reader(const clickhouse::Client& client) {
  return client.with_setting("prefer_column_name_to_alias", "1")
      .with_setting("max_query_size", "16777216");
}

}  // namespace

boost::asio::awaitable<StatusResult<nolt::QueryCdnKeysResponse>> query_cdn_keys(
    const QueryStores& stores, nolt::QueryCdnKeysRequest request) {
  nolt::QueryCdnKeysResponse answer;
  if (request.refs().empty()) co_return answer;
  int64_t step_min =
      request.has_step_min() ? request.step_min() : std::numeric_limits<int64_t>::min();
  int64_t step_max =
      request.has_step_max() ? request.step_max() : std::numeric_limits<int64_t>::max();
  std::vector<RunKey> runs;
  for (const auto& ref : request.refs()) runs.push_back({ref.project_id(), ref.run_id()});
  auto pool = NOLT_CO_TRY(request_pool(stores));
  NOLT_CO_LET(guards, open_run_read(*stores.locks, *pool, std::move(runs)));

  std::vector<clickhouse::Value> values;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& ref : request.refs()) {
      values.emplace_back(ref.project_id());
      values.emplace_back(ref.run_id());
      values.emplace_back(ref.metric_name());
    }
    values.emplace_back(step_min);
    values.emplace_back(step_max);
  }
  std::string refs;
  for (int i = 0; i < request.refs_size(); ++i) refs += i == 0 ? "(?, ?, ?)" : ", (?, ?, ?)";
  auto sql = clickhouse::bind(fmt::format(kCdnKeys, refs), values);
  if (!sql) co_return std::unexpected(cdn_query_failed(sql.error()));
  auto rows = co_await clickhouse::fetch_all<clickhouse::CdnKeyBatchRow>(
      cdn_reader(stores.store->client), std::move(*sql));
  if (!rows) co_return std::unexpected(cdn_query_failed(rows.error()));

  using Group = std::tuple<std::string, std::string, std::string>;
  std::map<Group, std::vector<nolt::CdnEntry>> groups;
  for (auto& row : *rows) {
    nolt::CdnEntry entry;
    entry.set_step(row.step);
    entry.set_cdn_key(std::move(row.cdn_key));
    groups[Group{std::move(row.project_id), std::move(row.run_id), std::move(row.metric_name)}]
        .push_back(std::move(entry));
  }
  for (const auto& ref : request.refs()) {
    nolt::CdnSeries* series = answer.add_series();
    series->set_project_id(ref.project_id());
    series->set_run_id(ref.run_id());
    series->set_metric_name(ref.metric_name());
    auto it = groups.find(Group{ref.project_id(), ref.run_id(), ref.metric_name()});
    if (it == groups.end()) continue;
    for (const auto& e : it->second) *series->add_entries() = e;
  }
  co_return answer;
}

}  // namespace nolt_server::query
