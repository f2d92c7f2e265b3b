// The rows the server writes into and reads from ClickHouse, in RowBinary (columns in field
// order), and the inserts of point rows. A written row type has `kColumns` (its column list for
// the INSERT) and `encode`; a read row type has `decode`, which fails on truncated input and on
// strings that are not UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "nolt-server/src/clickhouse/client.h"
#include "nolt-server/src/clickhouse/rowbinary.h"

namespace nolt_server::clickhouse {

// One row of vadr2.metrics; exactly one of value, cdn_key and text_data is set. inserted_at is
// never sent: ClickHouse fills it.
struct MetricRow {
  static constexpr std::string_view kColumns =
      "`project_id`,`run_id`,`metric_name`,`tag`,`step`,`timestamp_ms`,`value`,`cdn_key`,"
      "`text_data`";

  std::string project_id;
  std::string run_id;
  std::string metric_name;
  std::string tag;
  int64_t step = 0;
  int64_t timestamp_ms = 0;
  std::optional<float> value{};
  std::optional<std::string> cdn_key{};
  std::optional<std::string> text_data{};

  void encode(RowBinaryWriter& w) const;
  bool operator==(const MetricRow&) const = default;
};

// One row of vadr2.rich_metrics. mutation_version: writer epoch in the high 32 bits, mutation
// sequence in the low 32 bits.
struct RichMetricRow {
  static constexpr std::string_view kColumns =
      "`project_id`,`run_id`,`metric_name`,`tag`,`step`,`timestamp_ms`,`cdn_key`,"
      "`mutation_version`";

  std::string project_id;
  std::string run_id;
  std::string metric_name;
  std::string tag;
  int64_t step = 0;
  int64_t timestamp_ms = 0;
  std::string cdn_key;
  uint64_t mutation_version = 0;

  void encode(RowBinaryWriter& w) const;
};

// A media key of QueryCdnKeys.
struct CdnKeyBatchRow {
  std::string project_id;
  std::string run_id;
  std::string metric_name;
  int64_t step = 0;
  std::string cdn_key;

  static nolt::Result<CdnKeyBatchRow> decode(RowBinaryReader& r);
};

// The deletion worker's disk headroom.
struct DiskHeadroomRow {
  uint64_t largest_part_bytes = 0;
  uint64_t unreserved_bytes = 0;

  static nolt::Result<DiskHeadroomRow> decode(RowBinaryReader& r);
};

// A raw point of a series, as the series cache keeps it. value is 0 when is_value is 0 (the stored
// value was NULL).
struct VersionedRawPoint {
  std::string tag;
  int64_t step = 0;
  int64_t timestamp_ms = 0;
  float value = 0;
  uint8_t is_value = 0;
  int64_t inserted_ms = 0;

  // The columns after the tag: step, timestamp_ms, value, is_value, inserted_ms.
  static constexpr size_t kFixedBytes = 8 + 8 + 4 + 1 + 8;
  // The encoded size of a row with an empty tag, the smallest there is.
  static constexpr size_t kMinRowBytes = 1 + kFixedBytes;
  static nolt::Result<VersionedRawPoint> decode(RowBinaryReader& r);
  // A whole answer, as decode row by row would read it; the series reads bring thousands of rows
  // whose tag mostly repeats the previous row's.
  static nolt::Result<std::vector<VersionedRawPoint>> decode_all(std::string_view body);
};

struct NumericPointRow {
  int64_t step = 0;
  float value = 0;
  static nolt::Result<NumericPointRow> decode(RowBinaryReader& r);
};

// The text statistics of one stored point, from which the text index cache builds line indexes.
// The counts describe the normalized text: text_data (NULL read as ""), CR LF turned into LF,
// then every remaining CR into LF.
struct TextIndexRow {
  int64_t step = 0;
  std::string metric_name;
  std::string tag;
  uint8_t is_text = 0;
  uint64_t separator_count = 0;
  uint8_t non_empty = 0;
  uint8_t ends_with_newline = 0;
  uint64_t normalized_bytes = 0;
  int64_t inserted_ms = 0;

  static nolt::Result<TextIndexRow> decode(RowBinaryReader& r);
};

// Single-column answers named `val`.
struct SingleString {
  std::string val;
  static nolt::Result<SingleString> decode(RowBinaryReader& r);
};
struct SingleU64 {
  uint64_t val = 0;
  static nolt::Result<SingleU64> decode(RowBinaryReader& r) {
    return SingleU64{NOLT_TRY(r.uint64())};
  }
};
struct SingleI64 {
  int64_t val = 0;
  static nolt::Result<SingleI64> decode(RowBinaryReader& r) {
    return SingleI64{NOLT_TRY(r.int64())};
  }
};

// A String column that must hold UTF-8.
nolt::Result<std::string> read_text(RowBinaryReader& r);

// Columns in field order, each by its field's type: std::string is a UTF-8 String, the integers
// and float their fixed-size types, the optionals Nullable. A row's decode and encode name its
// fields once, in column order.
template <typename Field>
nolt::Result<void> read_column(RowBinaryReader& r, Field& out) {
  if constexpr (std::is_same_v<Field, std::string>) {
    out = NOLT_TRY(read_text(r));
  } else if constexpr (std::is_same_v<Field, int64_t>) {
    out = NOLT_TRY(r.int64());
  } else if constexpr (std::is_same_v<Field, uint64_t>) {
    out = NOLT_TRY(r.uint64());
  } else if constexpr (std::is_same_v<Field, uint8_t>) {
    out = NOLT_TRY(r.uint8());
  } else if constexpr (std::is_same_v<Field, std::optional<int64_t>>) {
    out.reset();
    if (NOLT_TRY(r.present())) out = NOLT_TRY(r.int64());
  } else {
    static_assert(std::is_same_v<Field, float>, "no RowBinary reader for this field type");
    out = NOLT_TRY(r.float32());
  }
  return {};
}
// Stops at the first column that fails.
template <typename... Field>
nolt::Result<void> read_columns(RowBinaryReader& r, Field&... fields) {
  nolt::Result<void> result;
  (void)((result = read_column(r, fields)) && ...);
  return result;
}

// An insert of one row type: rows are encoded into the pending chunk, which goes out once full.
// Dropping it before end() abandons the insert.
template <typename Row>
class RowInsert {
 public:
  explicit RowInsert(Insert insert) : insert_(std::move(insert)) {}

  // Encoding costs no suspension; call send_if_full() when full() says so.
  void encode(const Row& row) {
    RowBinaryWriter w(insert_.buffer());
    row.encode(w);
  }
  bool full() { return insert_.buffer().size() >= Insert::kChunkBytes; }
  asio::awaitable<nolt::Result<void>> send_if_full() { return insert_.send_if_full(); }
  // Sends the rest and waits for ClickHouse's answer.
  asio::awaitable<nolt::Result<void>> end() { return insert_.end(); }

 private:
  Insert insert_;
};

// "INSERT INTO {table}({columns}) FORMAT RowBinary" with MetricRow's columns.
asio::awaitable<nolt::Result<RowInsert<MetricRow>>> open_metric_insert(const Client& client,
                                                                       std::string_view table,
                                                                       Deadlines deadlines);
asio::awaitable<nolt::Result<RowInsert<RichMetricRow>>> open_rich_metric_insert(
    const Client& client, std::string_view table, Deadlines deadlines);

// Inserts the rows into vadr2.metrics; io_deadline bounds each chunk sent and the wait for the
// answer. synchronous switches ClickHouse's asynchronous insert off for this insert only. The
// client's error comes back unchanged.
asio::awaitable<nolt::Result<void>> insert_metric_points(const Client& client,
                                                         std::span<const MetricRow> rows,
                                                         Duration io_deadline, bool synchronous);

// Rows of the runs of one project in `table`; `placeholders` is one "?" per run id joined by ", ".
asio::awaitable<nolt::Result<uint64_t>> count_run_rows(const Client& client, std::string_view table,
                                                       std::string_view placeholders,
                                                       std::string_view project_id,
                                                       std::span<const std::string> run_ids);

}  // namespace nolt_server::clickhouse
