#include "nolt-server/src/registry/run_metrics_registry.h"

#include <algorithm>

#include "nolt-server/src/pg/params.h"

namespace nolt_server::registry {

using nolt::Result;

namespace {

constexpr std::string_view kRegister =
    "INSERT INTO run_metrics (project_id, run_id, metric_name, metric_type)\n"
    "SELECT incoming.project_id, incoming.run_id,\n"
    "    incoming.metric_name, incoming.metric_type\n"
    "FROM UNNEST($1::text[], $2::text[], $3::text[], $4::text[])\n"
    "    AS incoming(project_id, run_id, metric_name, metric_type)\n"
    "JOIN runs ON runs.project_id = incoming.project_id\n"
    "    AND runs.run_id = incoming.run_id\n"
    "ON CONFLICT (project_id, run_id, metric_name) DO UPDATE\n"
    "SET metric_type = EXCLUDED.metric_type\n"
    "WHERE CASE EXCLUDED.metric_type\n"
    "    WHEN 'TEXT_STREAM' THEN 3 WHEN 'NUMERIC' THEN 2 ELSE 1 END\n"
    "    > CASE run_metrics.metric_type\n"
    "    WHEN 'TEXT_STREAM' THEN 3 WHEN 'NUMERIC' THEN 2 ELSE 1 END\n"
    "RETURNING run_id";

bool known_type(std::string_view name) {
  return name == "TEXT_STREAM" || name == "NUMERIC" || name == "CDN";
}

}  // namespace

void RunMetricEntries::reserve(size_t n) {
  project_ids.reserve(n);
  run_ids.reserve(n);
  metric_names.reserve(n);
  metric_types.reserve(n);
}

void RunMetricEntries::add(std::string project_id, std::string run_id, std::string metric_name,
                           std::string metric_type) {
  project_ids.push_back(std::move(project_id));
  run_ids.push_back(std::move(run_id));
  metric_names.push_back(std::move(metric_name));
  metric_types.push_back(std::move(metric_type));
}

asio::awaitable<Result<std::vector<std::string>>> register_run_metrics(
    pg::Pool& pool, const RunMetricEntries& entries) {
  std::vector<std::string> changed;
  if (entries.empty()) co_return changed;
  for (const auto& type : entries.metric_types) {
    if (!known_type(type)) co_return nolt::fail("invalid metric registry type {}", type);
  }
  pg::Params params;
  params.add(pg::text_array(entries.project_ids));
  params.add(pg::text_array(entries.run_ids));
  params.add(pg::text_array(entries.metric_names));
  params.add(pg::text_array(entries.metric_types));
  NOLT_CO_LET(rows, pool.query(kRegister, params));
  changed.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto run_id = NOLT_CO_TRY(rows[i].get<std::string>(0));
    changed.push_back(std::move(run_id));
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  co_return changed;
}

}  // namespace nolt_server::registry
