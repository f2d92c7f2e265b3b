#include "clickhouse/rows.h"

#include "clickhouse/fetch.h"
#include "clickhouse/literal.h"
#include "common/core/env.h"
#include "common/core/log.h"

namespace nolt_server::clickhouse {

using nolt::Result;

void MetricRow::encode(RowBinaryWriter& w) const {
  w.string(project_id);
  w.string(run_id);
  w.string(metric_name);
  w.string(tag);
  w.int64(step);
  w.int64(timestamp_ms);
  w.nullable_float32(value);
  w.nullable_string(cdn_key);
  w.nullable_string(text_data);
}

void RichMetricRow::encode(RowBinaryWriter& w) const {
  w.string(project_id);
  w.string(run_id);
  w.string(metric_name);
  w.string(tag);
  w.int64(step);
  w.int64(timestamp_ms);
  w.string(cdn_key);
  w.uint64(mutation_version);
}

Result<std::string> read_text(RowBinaryReader& r) {
  std::string_view s = NOLT_TRY(r.string_view());
  if (!nolt::env::is_valid_utf8(s)) {
    return std::unexpected(
        nolt::Error("RowBinary String is not valid UTF-8", nolt::ErrorKind::invalid_data));
  }
  return std::string(s);
}

Result<CdnKeyBatchRow> CdnKeyBatchRow::decode(RowBinaryReader& r) {
  CdnKeyBatchRow row;
  row.project_id = NOLT_TRY(read_text(r));
  row.run_id = NOLT_TRY(read_text(r));
  row.metric_name = NOLT_TRY(read_text(r));
  row.step = NOLT_TRY(r.int64());
  row.cdn_key = NOLT_TRY(read_text(r));
  return row;
}

Result<DiskHeadroomRow> DiskHeadroomRow::decode(RowBinaryReader& r) {
  DiskHeadroomRow row;
  row.largest_part_bytes = NOLT_TRY(r.uint64());
  row.unreserved_bytes = NOLT_TRY(r.uint64());
  return row;
}

Result<VersionedRawPoint> VersionedRawPoint::decode(RowBinaryReader& r) {
  VersionedRawPoint p;
  p.tag = NOLT_TRY(read_text(r));
  p.step = NOLT_TRY(r.int64());
  p.timestamp_ms = NOLT_TRY(r.int64());
  p.value = NOLT_TRY(r.float32());
  p.is_value = NOLT_TRY(r.uint8());
  p.inserted_ms = NOLT_TRY(r.int64());
  return p;
}

Result<NumericPointRow> NumericPointRow::decode(RowBinaryReader& r) {
  NumericPointRow p;
  p.step = NOLT_TRY(r.int64());
  p.value = NOLT_TRY(r.float32());
  return p;
}

Result<TextIndexRow> TextIndexRow::decode(RowBinaryReader& r) {
  TextIndexRow t;
  t.step = NOLT_TRY(r.int64());
  t.metric_name = NOLT_TRY(read_text(r));
  t.tag = NOLT_TRY(read_text(r));
  t.is_text = NOLT_TRY(r.uint8());
  t.separator_count = NOLT_TRY(r.uint64());
  t.non_empty = NOLT_TRY(r.uint8());
  t.ends_with_newline = NOLT_TRY(r.uint8());
  t.normalized_bytes = NOLT_TRY(r.uint64());
  t.inserted_ms = NOLT_TRY(r.int64());
  return t;
}

Result<SingleString> SingleString::decode(RowBinaryReader& r) {
  return SingleString{NOLT_TRY(read_text(r))};
}

namespace {

template <typename Row>
asio::awaitable<Result<RowInsert<Row>>> open_row_insert(const Client& client,
                                                        std::string_view table,
                                                        Deadlines deadlines) {
  auto insert = co_await client.insert(
      fmt::format("INSERT INTO {}({}) FORMAT RowBinary", table, Row::kColumns), deadlines);
  if (!insert) co_return std::unexpected(std::move(insert).error());
  co_return RowInsert<Row>(std::move(*insert));
}

}  // namespace

asio::awaitable<Result<RowInsert<MetricRow>>> open_metric_insert(const Client& client,
                                                                 std::string_view table,
                                                                 Deadlines deadlines) {
  return open_row_insert<MetricRow>(client, table, deadlines);
}

asio::awaitable<Result<RowInsert<RichMetricRow>>> open_rich_metric_insert(const Client& client,
                                                                          std::string_view table,
                                                                          Deadlines deadlines) {
  return open_row_insert<RichMetricRow>(client, table, deadlines);
}

asio::awaitable<Result<void>> insert_metric_points(const Client& client,
                                                   std::span<const MetricRow> rows,
                                                   Duration io_deadline, bool synchronous) {
  if (rows.empty()) co_return Result<void>{};
  std::optional<Client> sync_client;
  if (synchronous) sync_client.emplace(client.with_setting("async_insert", "0"));
  const Client& chosen = sync_client ? *sync_client : client;

  auto opened = co_await open_metric_insert(chosen, "vadr2.metrics", {io_deadline, io_deadline});
  if (!opened) co_return std::unexpected(std::move(opened).error());
  RowInsert<MetricRow>& insert = *opened;
  for (const MetricRow& row : rows) {
    insert.encode(row);
    if (!insert.full()) continue;
    auto sent = co_await insert.send_if_full();
    if (!sent) co_return sent;
  }
  auto ended = co_await insert.end();
  if (!ended) co_return ended;
  NOLT_LOG(debug, "nolt_server::clickhouse",
           fmt::format("Flushed {} rows to ClickHouse", rows.size()));
  co_return Result<void>{};
}

asio::awaitable<Result<uint64_t>> count_run_rows(const Client& client, std::string_view table,
                                                 std::string_view placeholders,
                                                 std::string_view project_id,
                                                 std::span<const std::string> run_ids) {
  std::vector<Value> values;
  values.reserve(run_ids.size() + 1);
  values.emplace_back(project_id);
  for (const auto& id : run_ids) values.emplace_back(id);
  auto sql = clickhouse::bind(
      fmt::format("SELECT count() AS val FROM {}\nWHERE project_id = ? AND run_id IN ({})", table,
                  placeholders),
      values);
  if (!sql) co_return std::unexpected(std::move(sql).error());
  auto row = co_await fetch_one<SingleU64>(client, std::move(*sql));
  if (!row) co_return std::unexpected(std::move(row).error());
  co_return row->val;
}

}  // namespace nolt_server::clickhouse
