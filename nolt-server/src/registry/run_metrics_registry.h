// register_run_metrics: the one statement that writes run_metrics. An entry only ever adds a
// metric to a run or raises its type (TEXT_STREAM > NUMERIC > CDN), so writing it twice changes
// nothing; entries of runs that PostgreSQL does not hold are dropped by the statement.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "nolt-server/src/pg/pool.h"

namespace nolt_server::registry {

namespace asio = boost::asio;

// Parallel lists, one element per entry; metric_types hold "CDN", "NUMERIC" or "TEXT_STREAM".
// No (project_id, run_id, metric_name) may appear twice.
struct RunMetricEntries {
  std::vector<std::string> project_ids;
  std::vector<std::string> run_ids;
  std::vector<std::string> metric_names;
  std::vector<std::string> metric_types;

  size_t size() const { return project_ids.size(); }
  bool empty() const { return project_ids.empty(); }
  void reserve(size_t n);
  void add(std::string project_id, std::string run_id, std::string metric_name,
           std::string metric_type);
};

// The run ids of the entries inserted or raised, in byte order without repeats. Without entries
// no statement is sent; an unknown type name is refused before any statement.
asio::awaitable<nolt::Result<std::vector<std::string>>> register_run_metrics(
    pg::Pool& pool, const RunMetricEntries& entries);

}  // namespace nolt_server::registry
