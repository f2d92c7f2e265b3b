// Reads of vadr2.metrics that the caches and the chart query use. Each collects its whole answer
// and returns the client's error unchanged (no partial result); none writes anything.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "nolt-server/src/clickhouse/client.h"
#include "nolt-server/src/clickhouse/rows.h"

namespace nolt_server::clickhouse {

// The points of one series, all tags, ordered by (tag, step) with tags in byte order.
// Without since_inserted_ms: the newest version of each point, only where it holds a number.
// With it: every version inserted strictly after that instant, NULL values included
// (is_value 0), several versions of one point possibly among them.
asio::awaitable<nolt::Result<std::vector<VersionedRawPoint>>> fetch_versioned_points(
    const Client& client, std::string_view project_id, std::string_view run_id,
    std::string_view metric_name, std::optional<int64_t> since_inserted_ms);

// The untagged numeric values of one metric with step_min <= step <= step_max, by step.
asio::awaitable<nolt::Result<std::vector<NumericPointRow>>> fetch_numeric_series(
    const Client& client, std::string_view project_id, std::string_view run_id,
    std::string_view metric_name, int64_t step_min, int64_t step_max);

struct TextIndexQueryResult {
  std::vector<TextIndexRow> rows;
  // Full read: the newest inserted_at over every stored version of these metrics (0 when none).
  // Incremental read: 0.
  int64_t max_inserted_ms = 0;
};

// Text statistics per point of the given metrics of one run, ordered by
// (step, metric_name, tag, inserted_at). Without since_ms: the current text points (FINAL).
// With it: every version inserted after the watermark, text or not. metric_names must not be
// empty.
asio::awaitable<nolt::Result<TextIndexQueryResult>> query_text_index(
    const Client& client, std::string_view project_id, std::string_view run_id,
    std::span<const std::string> metric_names, std::optional<int64_t> since_ms);

}  // namespace nolt_server::clickhouse
