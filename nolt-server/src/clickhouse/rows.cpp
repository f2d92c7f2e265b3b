/*
 * Turns row structs into RowBinary and back, and runs the inserts and the row count built on them.
 * Encoding and decoding both name a row's fields once, in column order, and the bytes carry no
 * column names, so a changed order would misread data without an error of its own. Inserts open a
 * statement from the row type's column list, encode rows into its buffer, send full chunks and
 * then end it. VersionedRawPoint also has a bulk decoder for long answers.
 */
#include "nolt-server/src/clickhouse/rows.h"

#include <cstring>

#include "common/core/env.h"
#include "common/core/log.h"
#include "nolt-server/src/clickhouse/fetch.h"
#include "nolt-server/src/clickhouse/literal.h"

namespace nolt_server::clickhouse {

using nolt::Result;

// The order must be that of kColumns, which names the columns in the INSERT. The three optionals
// each write a marker byte, even when unset.
void MetricRow::encode(RowBinaryWriter& w) const {
  w.columns(project_id, run_id, metric_name, tag, step, timestamp_ms, value, cdn_key, text_data);
}

void RichMetricRow::encode(RowBinaryWriter& w) const {
  w.columns(project_id, run_id, metric_name, tag, step, timestamp_ms, cdn_key, mutation_version);
}

// Checks the bytes in place and copies them only once they have passed.
Result<std::string> read_text(RowBinaryReader& r) {
  std::string_view s = NOLT_TRY(r.string_view());
  if (!nolt::env::is_valid_utf8(s)) {
    return std::unexpected(
        nolt::Error("RowBinary String is not valid UTF-8", nolt::ErrorKind::invalid_data));
  }
  return std::string(s);
}

// If a column fails, the half-filled row is dropped and the error returned; the other decoders
// here do the same.
Result<CdnKeyBatchRow> CdnKeyBatchRow::decode(RowBinaryReader& r) {
  CdnKeyBatchRow row;
  NOLT_TRY(read_columns(r, row.project_id, row.run_id, row.metric_name, row.step, row.cdn_key));
  return row;
}

Result<DiskHeadroomRow> DiskHeadroomRow::decode(RowBinaryReader& r) {
  DiskHeadroomRow row;
  NOLT_TRY(read_columns(r, row.largest_part_bytes, row.unreserved_bytes));
  return row;
}

Result<VersionedRawPoint> VersionedRawPoint::decode(RowBinaryReader& r) {
  VersionedRawPoint p;
  NOLT_TRY(read_columns(r, p.tag, p.step, p.timestamp_ms, p.value, p.is_value, p.inserted_ms));
  return p;
}

namespace {

// Fields lie at arbitrary offsets in the body, so they are copied out with memcpy instead of read
// through a cast pointer, which would need alignment.
template <typename T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

}  // namespace

// The common row (a one-byte tag length, the tag whole, the fixed columns whole) is read with one
// bounds test for the fixed columns, and a tag equal to the previous row's is copied without a
// second UTF-8 check. Anything else (a long tag, a cut-short or malformed row) goes through decode
// from the row's first byte, so results and errors are decode's.
Result<std::vector<VersionedRawPoint>> VersionedRawPoint::decode_all(std::string_view body) {
  std::vector<VersionedRawPoint> rows;
  // No row is shorter than 30 bytes, so this is an upper bound on the row count and the vector
  // does not regrow: a 95-byte body reserves 3.
  rows.reserve(body.size() / kMinRowBytes);
  const char* const begin = body.data();
  const char* const end = begin + body.size();
  const char* p = begin;
  while (p != end) {
    auto len = static_cast<unsigned char>(*p);
    // A first byte below 0x80 is the whole LEB128 length. With a two-byte tag the test asks for 1
    // + 2 + 29 = 32 bytes, after which every load below stays inside the body.
    if (len < 0x80 && static_cast<size_t>(end - p) >= 1 + len + kFixedBytes) {
      std::string_view tag(p + 1, len);
      // The previous row's tag has passed the UTF-8 check, here or in decode, so equal bytes need
      // no second one.
      bool repeats = !rows.empty() && tag == rows.back().tag;
      if (repeats || nolt::env::is_valid_utf8(tag)) {
        VersionedRawPoint& out = rows.emplace_back();
        if (repeats) {
          // emplace_back has already added the new row, so the previous one is at size() - 2.
          out.tag = rows[rows.size() - 2].tag;
        } else {
          out.tag.assign(tag);
        }
        // The offsets follow the column widths: 0, 8, 16, 20 and 21, ending at 29, which is
        // kFixedBytes.
        const char* f = p + 1 + len;
        out.step = load<int64_t>(f);
        out.timestamp_ms = load<int64_t>(f + 8);
        out.value = load<float>(f + 16);
        out.is_value = load<uint8_t>(f + 20);
        out.inserted_ms = load<int64_t>(f + 21);
        p = f + kFixedBytes;
        continue;
      }
    }
    RowBinaryReader r(body, static_cast<size_t>(p - begin));
    rows.push_back(NOLT_TRY(decode(r)));
    // decode consumed exactly one row, so the fast path can resume at the next.
    p = begin + r.position();
  }
  return rows;
}

Result<NumericPointRow> NumericPointRow::decode(RowBinaryReader& r) {
  NumericPointRow p;
  NOLT_TRY(read_columns(r, p.step, p.value));
  return p;
}

Result<TextIndexRow> TextIndexRow::decode(RowBinaryReader& r) {
  TextIndexRow t;
  NOLT_TRY(read_columns(r, t.step, t.metric_name, t.tag, t.is_text, t.separator_count, t.non_empty,
                        t.ends_with_newline, t.normalized_bytes, t.inserted_ms));
  return t;
}

Result<SingleString> SingleString::decode(RowBinaryReader& r) {
  return SingleString{NOLT_TRY(read_text(r))};
}

namespace {

// Columns that kColumns leaves out, such as inserted_at, are filled by the table's defaults.
template <typename Row>
asio::awaitable<Result<RowInsert<Row>>> open_row_insert(const Client& client,
                                                        std::string_view table,
                                                        Deadlines deadlines) {
  NOLT_CO_LET(insert, client.insert(
                          fmt::format("INSERT INTO {}({}) FORMAT RowBinary", table, Row::kColumns),
                          deadlines));
  co_return RowInsert<Row>(std::move(insert));
}

}  // namespace

asio::awaitable<Result<RowInsert<MetricRow>>> open_metric_insert(const Client& client,
                                                                 std::string_view table,
                                                                 Deadlines deadlines) {
  // This passes on the inner awaitable without being a coroutine itself, so `client` and the text
  // of `table` must outlive the await.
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
  // Nothing to write counts as success, and no statement is opened.
  if (rows.empty()) co_return Result<void>{};
  // Kept in the coroutine frame so that `chosen` stays valid across every suspension below.
  std::optional<Client> sync_client;
  if (synchronous) sync_client.emplace(client.with_setting("async_insert", "0"));
  const Client& chosen = sync_client ? *sync_client : client;

  NOLT_CO_LET(opened, open_metric_insert(chosen, "vadr2.metrics", {io_deadline, io_deadline}));
  RowInsert<MetricRow>& insert = opened;
  for (const MetricRow& row : rows) {
    insert.encode(row);
    // Testing first avoids an await for each row.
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
  // The project comes first, then the run ids, as the placeholders do; `placeholders` must hold as
  // many marks as there are ids. Without FINAL, versions not yet merged are counted separately.
  std::vector<Value> values;
  values.reserve(run_ids.size() + 1);
  values.emplace_back(project_id);
  for (const auto& id : run_ids) values.emplace_back(id);
  auto sql = NOLT_CO_TRY(clickhouse::bind(
      fmt::format("SELECT count() AS val FROM {}\nWHERE project_id = ? AND run_id IN ({})", table,
                  placeholders),
      values));
  NOLT_CO_LET(row, fetch_one<SingleU64>(client, std::move(sql)));
  co_return row.val;
}

}  // namespace nolt_server::clickhouse
