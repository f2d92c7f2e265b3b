// What the ClickHouse benchmarks share: a task run to its end on an io_context, a stand-in with the
// server's schema and a client of it, and a batch of numeric MetricRows as ingest flushes carry
// them (ten metrics, one run).
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "common/testing/clickhouse_standin.h"
#include "common/testing/run_io.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "nolt-server/src/clickhouse/schema.h"
#include "nolt-server/src/clickhouse/store.h"

namespace nolt_bench {

struct StandinStore {
  nolt::testing::ClickHouseStandin standin;
  std::shared_ptr<nolt_server::clickhouse::ClickHouseStore> store;
};

// Starts a stand-in and creates the server's schema on it through the server's client.
inline nolt::Result<StandinStore> standin_with_schema(boost::asio::io_context& io) {
  auto standin = NOLT_TRY(nolt::testing::ClickHouseStandin::start());
  auto store = NOLT_TRY(nolt_server::clickhouse::build_clickhouse_client(
      io.get_executor(), nolt_server::clickhouse::Transport{}, standin.url(), standin.user(),
      standin.password()));
  NOLT_TRY(nolt::testing::run_io(io, nolt_server::clickhouse::ensure_clickhouse_schema(store->client)));
  return StandinStore{std::move(standin), std::move(store)};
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
