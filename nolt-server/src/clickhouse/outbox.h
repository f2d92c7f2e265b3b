// The ClickHouse side of the metric-registry outbox: vadr2.metric_registry_outbox, which the
// materialized views fill with the identity and type code of every metric inserted into a point
// table. Read with FINAL, each identity comes once with its highest code. The reconcile at start
// (registry_reconcile.h) drains it into PostgreSQL; FinalizeImportRun reads one run's rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "nolt-server/src/clickhouse/client.h"
#include "nolt-server/src/clickhouse/fetch.h"
#include "nolt-server/src/clickhouse/rowbinary.h"

namespace nolt_server::clickhouse {

inline constexpr std::string_view kRegistryOutboxTable = "vadr2.metric_registry_outbox";

struct RegistryRow {
  std::string project_id;
  std::string run_id;
  std::string metric_name;
  uint8_t metric_type = 0;  // 1 CDN, 2 NUMERIC, 3 TEXT_STREAM
  static nolt::Result<RegistryRow> decode(RowBinaryReader& r);
};

struct OutboxStatsRow {
  uint64_t rows = 0;
  uint64_t bytes = 0;
  uint64_t parts = 0;
  static nolt::Result<OutboxStatsRow> decode(RowBinaryReader& r);
};

// The latest times of one run's stored points in both point tables, in epoch milliseconds: the
// largest timestamp_ms of its main and of its system metrics (absent without such points) and
// the last insert.
struct OutboxRunTimesRow {
  std::string project_id;
  std::string run_id;
  std::optional<int64_t> main_ms;
  std::optional<int64_t> sys_ms;
  int64_t inserted_ms = 0;
  static nolt::Result<OutboxRunTimesRow> decode(RowBinaryReader& r);
};

using RegistryCursor = RowCursor<RegistryRow>;
using OutboxRunTimesCursor = RowCursor<OutboxRunTimesRow>;

asio::awaitable<nolt::Result<RegistryCursor>> open_registry_outbox_cursor(const Client& client);
asio::awaitable<nolt::Result<RegistryCursor>> open_run_registry_outbox_cursor(
    const Client& client, std::string_view project_id, std::string_view run_id);
// One row per run the outbox names that has stored points, each run once.
asio::awaitable<nolt::Result<OutboxRunTimesCursor>> open_outbox_run_times_cursor(
    const Client& client);

// "CDN", "NUMERIC" or "TEXT_STREAM"; any other code is an error.
nolt::Result<std::string_view> metric_type_name(uint8_t code);

// PostgreSQL can store it: ids of at most 256 bytes, a name of at most 2048, no NUL in any.
bool is_registrable_metric_identity(const RegistryRow& row);
// "project_id=..., run_id=..., metric_name=..., metric_type=..." with the texts escaped.
std::string describe_metric_identity(const RegistryRow& row, std::string_view type_name);

// Writes out ClickHouse's asynchronous insert buffer, then fails when any insert into a point
// table is still running. It neither waits nor retries.
asio::awaitable<nolt::Result<void>> await_insert_barrier(const Client& client);
asio::awaitable<nolt::Result<void>> clear_registry_outbox(const Client& client);

asio::awaitable<nolt::Result<OutboxStatsRow>> read_outbox_table_stats(const Client& client);

}  // namespace nolt_server::clickhouse
