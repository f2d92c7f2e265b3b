/*
 * Reads, checks and empties the metric-registry outbox through a Client passed in by the caller;
 * no state is kept here between calls. The cursor openers pair a SELECT built here with a row
 * type, and the cursor then calls that type's decode for each row as the answer streams in.
 * Clearing truncates the whole table, so rows must be read and dealt with first, and the insert
 * barrier tells only how things stood when it ran.
 */
#include "nolt-server/src/clickhouse/outbox.h"

#include "common/core/env.h"
#include "common/core/utf8.h"
#include "nolt-server/src/clickhouse/literal.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "nolt-server/src/validation.h"

namespace nolt_server::clickhouse {

using nolt::Result;

namespace {

// Ends right after FINAL because callers extend the text: one adds a WHERE clause, and open_cursor
// adds the FORMAT.
std::string outbox_select() {
  return fmt::format("SELECT project_id, run_id, metric_name, metric_type\nFROM {} FINAL",
                     kRegistryOutboxTable);
}

// Main and system metrics are told apart by the prefix the ingest bookkeeping uses.
std::string run_times_select() {
  constexpr std::string_view kPoints =
      "SELECT project_id, run_id, metric_name, timestamp_ms, inserted_at FROM {}\n"
      "WHERE (project_id, run_id) IN (SELECT project_id, run_id FROM {})";
  // The union is grouped once more outside, so a run with points in both tables still gives one
  // row. maxIfOrNull yields NULL when no point matches, which is why main_ms and sys_ms are
  // optional, while inserted_ms has a value in every group.
  return fmt::format(
      "SELECT project_id, run_id,\n"
      "maxIfOrNull(timestamp_ms, NOT startsWith(metric_name, 'system/')) AS main_ms,\n"
      "maxIfOrNull(timestamp_ms, startsWith(metric_name, 'system/')) AS sys_ms,\n"
      "toUnixTimestamp64Milli(max(inserted_at)) AS inserted_ms\n"
      "FROM (\n{}\nUNION ALL\n{}\n)\n"
      "GROUP BY project_id, run_id",
      fmt::format(fmt::runtime(kPoints), "vadr2.metrics", kRegistryOutboxTable),
      fmt::format(fmt::runtime(kPoints), "vadr2.rich_metrics", kRegistryOutboxTable));
}

bool registrable(std::string_view text, size_t max_bytes) {
  return text.size() <= max_bytes && text.find('\0') == std::string_view::npos;
}

// Not a ByteEscaper: it reads UTF-8 code points and writes unprintable ones as \u{...}.
void append_escaped(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    int32_t cp = nolt::utf8::decode(text, i);
    if (cp < 0) {  // not text: show the byte
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[start]));
      i = start + 1;
      continue;
    }
    switch (cp) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (cp >= 0x20 && cp < 0x7f) {
          out += static_cast<char>(cp);
        } else {
          out += fmt::format("\\u{{{:x}}}", cp);
        }
    }
  }
}

}  // namespace

// RowBinary carries no column names here, so the fields must be listed in the order of the SELECT;
// the same holds for the other decoders.
Result<RegistryRow> RegistryRow::decode(RowBinaryReader& r) {
  RegistryRow row;
  NOLT_TRY(read_columns(r, row.project_id, row.run_id, row.metric_name, row.metric_type));
  return row;
}

Result<OutboxStatsRow> OutboxStatsRow::decode(RowBinaryReader& r) {
  OutboxStatsRow row;
  NOLT_TRY(read_columns(r, row.rows, row.bytes, row.parts));
  return row;
}

Result<OutboxRunTimesRow> OutboxRunTimesRow::decode(RowBinaryReader& r) {
  OutboxRunTimesRow row;
  NOLT_TRY(read_columns(r, row.project_id, row.run_id, row.main_ms, row.sys_ms, row.inserted_ms));
  return row;
}

asio::awaitable<Result<OutboxRunTimesCursor>> open_outbox_run_times_cursor(const Client& client) {
  return open_cursor<OutboxRunTimesRow>(client, run_times_select());
}

asio::awaitable<Result<RegistryCursor>> open_registry_outbox_cursor(const Client& client) {
  return open_cursor<RegistryRow>(client, outbox_select());
}

asio::awaitable<Result<RegistryCursor>> open_run_registry_outbox_cursor(const Client& client,
                                                                        std::string_view project_id,
                                                                        std::string_view run_id) {
  // Values are bound before the first suspension, so the statement owns copies of both ids from
  // then on.
  auto sql = NOLT_CO_TRY(clickhouse::bind(outbox_select() + "\nWHERE project_id = ? AND run_id = ?",
                                          {project_id, run_id}));
  co_return co_await open_cursor<RegistryRow>(client, std::move(sql));
}

// Code 0, the default of a RegistryRow, is refused like any other unknown code. The returned views
// point at literals and never dangle.
Result<std::string_view> metric_type_name(uint8_t code) {
  switch (code) {
    case 1:
      return "CDN";
    case 2:
      return "NUMERIC";
    case 3:
      return "TEXT_STREAM";
    default:
      return nolt::fail(
          "unsupported metric-registry type code {}; refusing to checkpoint the outbox", code);
  }
}

bool is_registrable_metric_identity(const RegistryRow& row) {
  return registrable(row.project_id, kMaxIdentifierBytes) &&
         registrable(row.run_id, kMaxIdentifierBytes) &&
         registrable(row.metric_name, kMaxMetricNameBytes);
}

std::string describe_metric_identity(const RegistryRow& row, std::string_view type_name) {
  std::string out = "project_id=";
  append_escaped(out, row.project_id);
  out += ", run_id=";
  append_escaped(out, row.run_id);
  out += ", metric_name=";
  append_escaped(out, row.metric_name);
  out += ", metric_type=";
  out += type_name;
  return out;
}

asio::awaitable<Result<void>> await_insert_barrier(const Client& client) {
  // The flush comes first because rows still in the asynchronous buffer would not show up as
  // running inserts in the count below.
  auto flushed = co_await client.query("SYSTEM FLUSH ASYNC INSERT QUEUE");
  if (!flushed) {
    co_return std::unexpected(
        std::move(flushed).error().context("flushing ClickHouse async-insert queue"));
  }
  // This query names both tables in its own text, but the query_kind filter keeps it from counting
  // itself.
  auto active = co_await fetch_one<SingleU64>(
      client,
      "SELECT count() AS val\n"
      "FROM system.processes\n"
      "WHERE query_kind = 'Insert'\n"
      "    AND (positionCaseInsensitive(query, 'vadr2.metrics') > 0\n"
      "        OR positionCaseInsensitive(query, 'vadr2.rich_metrics') > 0)");
  if (!active) {
    co_return std::unexpected(
        std::move(active).error().context("checking for active ClickHouse metrics inserts"));
  }
  if (active->val != 0) {
    co_return nolt::fail("ClickHouse insert barrier left {} active metrics inserts", active->val);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> clear_registry_outbox(const Client& client) {
  // The statement is sent once, so an error does not prove that the table still holds its rows.
  NOLT_CO_CHECK(client.query(fmt::format("TRUNCATE TABLE {}", kRegistryOutboxTable)));
  co_return Result<void>{};
}

asio::awaitable<Result<OutboxStatsRow>> read_outbox_table_stats(const Client& client) {
  std::string_view name = kRegistryOutboxTable;
  // Splits at the first dot, here at offset 5, into "vadr2" and "metric_registry_outbox". Without
  // a dot, npos + 1 would wrap to 0 and both halves would be the whole name.
  size_t dot = name.find('.');
  static_assert(kRegistryOutboxTable.find('.') != std::string_view::npos,
                "metric-registry outbox table must be database-qualified");
  // Aggregates without GROUP BY return one row even when no part matches, so an empty table reads
  // as zeros and satisfies fetch_one. The row count is of stored rows, before FINAL merges
  // duplicates.
  auto sql =
      NOLT_CO_TRY(clickhouse::bind("SELECT sum(rows) AS rows,\n"
                                   "sum(bytes_on_disk) AS bytes,\n"
                                   "count() AS parts\n"
                                   "FROM system.parts\n"
                                   "WHERE active AND database = ? AND table = ?",
                                   {name.substr(0, dot), name.substr(dot + 1)}));
  co_return co_await fetch_one<OutboxStatsRow>(client, std::move(sql));
}

}  // namespace nolt_server::clickhouse
