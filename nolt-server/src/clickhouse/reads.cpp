/*
 * Reads vadr2.metrics through three kinds of statement: a series of points, a bounded numeric
 * series, and text statistics with a watermark. Each public function lists its values in the order
 * of the `?` marks, binds them into the SQL and has the answer decoded into rows. The SELECT lists
 * therefore have to agree, in order and type, with the decode of the row they fill. The series
 * reads go through a client with one more setting, while the text reads use the caller's client as
 * it is.
 */
#include "nolt-server/src/clickhouse/reads.h"

#include "nolt-server/src/clickhouse/fetch.h"
#include "nolt-server/src/clickhouse/literal.h"

namespace nolt_server::clickhouse {

using nolt::Result;

namespace {

// The WHERE clause has already dropped NULL values, so is_value is a constant 1. assumeNotNull
// makes the result a plain Float32; left Nullable, each value would be preceded by a marker byte
// that VersionedRawPoint::decode does not read.
constexpr std::string_view kFullSeries =
    "SELECT tag, step, timestamp_ms,\n"
    "assumeNotNull(value) AS value,\n"
    "toUInt8(1) AS is_value,\n"
    "toUnixTimestamp64Milli(inserted_at) AS inserted_ms\n"
    "FROM vadr2.metrics FINAL\n"
    "WHERE project_id = ? AND run_id = ? AND metric_name = ?\n"
    "AND value IS NOT NULL\n"
    "ORDER BY tag, step";

// There is no FINAL, so an update shows up beside the version it replaces. A NULL value is sent as
// 0 with is_value 0, which tells it apart from a stored 0. toFloat32 keeps the column at the four
// bytes the decoder expects.
constexpr std::string_view kSeriesSince =
    "SELECT tag, step, timestamp_ms,\n"
    "ifNull(value, toFloat32(0)) AS value,\n"
    "toUInt8(value IS NOT NULL) AS is_value,\n"
    "toUnixTimestamp64Milli(inserted_at) AS inserted_ms\n"
    "FROM vadr2.metrics\n"
    "WHERE project_id = ? AND run_id = ? AND metric_name = ?\n"
    "AND inserted_at > fromUnixTimestamp64Milli(?)\n"
    "ORDER BY tag, step";

constexpr std::string_view kNumericSeries =
    "SELECT step, assumeNotNull(value) AS value\n"
    "FROM vadr2.metrics FINAL\n"
    "WHERE project_id = ? AND run_id = ? AND metric_name = ?\n"
    "AND step >= ? AND step <= ?\n"
    "AND value IS NOT NULL AND tag = ''\n"
    "ORDER BY step";

// Placeholders run project, run, names, then the watermark in the incremental form. CR LF has to
// be replaced before lone CR, or one line break would count as two. For example "a\r\nb\r" becomes
// "a\nb\n": separator_count 2, ends_with_newline 1, normalized_bytes 4.
std::string text_index_statement(size_t names, bool full) {
  return fmt::format(
      "WITH replaceAll(replaceAll(ifNull(text_data, ''),\n"
      "    '\\r\\n', '\\n'),\n"
      "    '\\r', '\\n') AS normalized_text\n"
      "SELECT step, metric_name, tag,\n"
      "    toUInt8(text_data IS NOT NULL) AS is_text,\n"
      "    countSubstrings(normalized_text, '\\n') AS separator_count,\n"
      "    notEmpty(normalized_text) AS non_empty,\n"
      "    endsWith(normalized_text, '\\n') AS ends_with_newline,\n"
      "    length(normalized_text) AS normalized_bytes,\n"
      "    toUnixTimestamp64Milli(inserted_at) AS inserted_ms\n"
      "FROM vadr2.metrics{}\n"
      "WHERE project_id = ? AND run_id = ?\n"
      "    AND metric_name IN ({}){}\n"
      "ORDER BY step, metric_name, tag, inserted_at",
      full ? " FINAL" : "", placeholder_list(names),
      full ? " AND text_data IS NOT NULL" : " AND inserted_at > fromUnixTimestamp64Milli(?)");
}

// maxOrNull yields NULL when no row matches and ifNull turns that into 0; toInt64 keeps the type
// SingleI64 reads. Versions without text count too.
std::string text_watermark_statement(size_t names) {
  return fmt::format(
      "SELECT ifNull(maxOrNull(toUnixTimestamp64Milli(inserted_at)), toInt64(0)) AS val\n"
      "FROM vadr2.metrics\n"
      "WHERE project_id = ? AND run_id = ?\n"
      "    AND metric_name IN ({})",
      placeholder_list(names));
}

// `sql` and `values` are only borrowed, so they must stay alive until the call has been awaited. A
// failed bind returns before anything is sent.
template <typename Row>
asio::awaitable<Result<std::vector<Row>>> fetch_bound(const Client& client, std::string_view sql,
                                                      const std::vector<Value>& values) {
  auto bound = NOLT_CO_TRY(clickhouse::bind(sql, values));
  co_return co_await fetch_all<Row>(client, std::move(bound));
}

// The series reads name a result `value` after the column it is computed from. ClickHouse lets an
// alias shadow a column of the same name everywhere in the query, which would turn the
// `value IS NOT NULL` tests into tests of the computed, never-NULL result: the reads would keep
// NULL-valued points and flag every row as a value. This setting makes `value` in those tests
// name the stored column.
Client column_names_first(const Client& client) {
  return client.with_setting("prefer_column_name_to_alias", "1");
}

}  // namespace

asio::awaitable<Result<std::vector<VersionedRawPoint>>> fetch_versioned_points(
    const Client& client, std::string_view project_id, std::string_view run_id,
    std::string_view metric_name, std::optional<int64_t> since_inserted_ms) {
  std::vector<Value> values{project_id, run_id, metric_name};
  Client reader = column_names_first(client);
  if (!since_inserted_ms) {
    co_return co_await fetch_bound<VersionedRawPoint>(reader, kFullSeries, values);
  }
  // Only kSeriesSince has a fourth placeholder, and it comes last.
  values.emplace_back(*since_inserted_ms);
  co_return co_await fetch_bound<VersionedRawPoint>(reader, kSeriesSince, values);
}

asio::awaitable<Result<std::vector<NumericPointRow>>> fetch_numeric_series(
    const Client& client, std::string_view project_id, std::string_view run_id,
    std::string_view metric_name, int64_t step_min, int64_t step_max) {
  std::vector<Value> values{project_id, run_id, metric_name, step_min, step_max};
  Client reader = column_names_first(client);
  co_return co_await fetch_bound<NumericPointRow>(reader, kNumericSeries, values);
}

asio::awaitable<Result<TextIndexQueryResult>> query_text_index(
    const Client& client, std::string_view project_id, std::string_view run_id,
    std::span<const std::string> metric_names, std::optional<int64_t> since_ms) {
  // Without names the statement would hold an empty IN list.
  if (metric_names.empty()) co_return nolt::fail("text index query needs at least one metric name");
  std::vector<Value> values{project_id, run_id};
  for (const auto& name : metric_names) values.emplace_back(name);
  bool full = !since_ms;
  TextIndexQueryResult result;
  {
    // A copy, because the watermark statement below binds `values` again and has no placeholder
    // for since_ms.
    std::vector<Value> bound = values;
    if (since_ms) bound.emplace_back(*since_ms);
    // No alias in this statement repeats a column name, so the plain client will do.
    NOLT_CO_LET(rows, fetch_bound<TextIndexRow>(
                          client, text_index_statement(metric_names.size(), full), bound));
    result.rows = std::move(rows);
  }
  if (!full) co_return result;
  auto sql = NOLT_CO_TRY(clickhouse::bind(text_watermark_statement(metric_names.size()), values));
  NOLT_CO_LET(newest, fetch_one<SingleI64>(client, std::move(sql)));
  result.max_inserted_ms = newest.val;
  co_return result;
}

}  // namespace nolt_server::clickhouse
