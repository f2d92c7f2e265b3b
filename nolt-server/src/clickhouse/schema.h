// The ClickHouse schema of database vadr2: the point tables vadr2.metrics and vadr2.rich_metrics,
// the metric-registry outbox and the two materialized views that feed it.
//
// ensure_clickhouse_schema brings a server from any earlier state of the schema (nothing, a
// table without the later columns or the skip index, the legacy table whose sorting key lacks
// `tag`) to the current one and then proves the point tables are what readers and writers
// expect. Every step is safe to run again, so start-up can repeat it after transient failures.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "nolt-server/src/clickhouse/client.h"
#include "nolt-server/src/clickhouse/rowbinary.h"

namespace nolt_server::clickhouse {

// A row of system.columns.
struct SchemaColumn {
  std::string name;
  std::string column_type;
  std::string default_kind;
  std::string default_expression;
  static nolt::Result<SchemaColumn> decode(RowBinaryReader& r);
};

// A row of system.tables.
struct SchemaTable {
  std::string engine;
  std::string engine_full;
  std::string sorting_key;
  std::string partition_key;
  static nolt::Result<SchemaTable> decode(RowBinaryReader& r);
};

asio::awaitable<nolt::Result<void>> ensure_clickhouse_schema(const Client& client);

// nullopt when the table is as expected, else the first mismatch.
std::optional<std::string> validate_metrics_table(const std::vector<SchemaColumn>& columns,
                                                  const SchemaTable& table);
std::optional<std::string> validate_rich_metrics_table(const std::vector<SchemaColumn>& columns,
                                                       const SchemaTable& table);

// Without Unicode white space and backticks, and without one outer pair of parentheses.
std::string normalize_key_expression(std::string_view text);
std::string strip_whitespace_and_backticks(std::string_view text);

// Succeeds when the reserved project id "trash" has no rows in either point table.
asio::awaitable<nolt::Result<void>> check_reserved_project_points(const Client& client);

}  // namespace nolt_server::clickhouse
