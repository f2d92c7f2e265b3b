// What the ClickHouse benchmarks share: a task run to its end on an io_context, and a million-row
// batch of numeric MetricRows as one ingest flush carries them (ten metrics, one run).
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "clickhouse/rows.h"

namespace nolt_bench {

template <typename T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

inline std::vector<nolt_server::clickhouse::MetricRow> metric_rows(const std::string& run_id,
                                                                  int count) {
  std::vector<nolt_server::clickhouse::MetricRow> rows;
  rows.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    rows.push_back({.project_id = "bench",
                    .run_id = run_id,
                    .metric_name = "train/metric_" + std::to_string(i % 10),
                    .tag = "",
                    .step = i / 10,
                    .timestamp_ms = 1'700'000'000'000 + i,
                    .value = static_cast<float>(i) * 0.5f});
  return rows;
}

}  // namespace nolt_bench
