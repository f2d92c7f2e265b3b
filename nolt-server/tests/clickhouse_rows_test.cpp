/*
 * Checks row types against the byte layouts they share with ClickHouse: rows to insert are encoded
 * and compared with hand-built bytes, and rows read back are decoded from such bytes. The cursor
 * tests then feed a row stream from a source that hands out a body in chosen pieces, through a
 * coroutine that collects rows until the end or an error. They cover rows split between reads, a
 * cut last row and a malformed one.
 */
#include <cstring>
#include <deque>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "common/testing/bytes.h"
#include "common/testing/run_io.h"
#include "nolt-server/src/clickhouse/fetch.h"
#include "nolt-server/src/clickhouse/outbox.h"
#include "nolt-server/src/clickhouse/rows.h"

namespace nolt_server::clickhouse {
namespace {

using nolt::testing::bytes;

// Copies the number's bytes as they lie in memory, which is the little-endian form RowBinary uses
// only on little-endian hosts.
std::string le64(int64_t v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}

template <typename Row>
std::string encoded(const Row& row) {
  std::string out;
  RowBinaryWriter w(out);
  row.encode(w);
  return out;
}

TEST(MetricRowEncoding, OneOfValueMediaTextAndEmptyTag) {
  MetricRow base{.project_id = "p",
                 .run_id = "r",
                 .metric_name = "m",
                 .tag = "",
                 .step = 1,
                 .timestamp_ms = 2};
  const std::string head = bytes({1, 'p', 1, 'r', 1, 'm', 0}) + le64(1) + le64(2);
  struct Case {
    const char* what;
    MetricRow row;
    std::string tail;  // value, cdn_key, text_data
  };
  MetricRow text = base, numeric = base, media = base, long_text = base;
  text.text_data = "hi";
  numeric.value = 1.0f;
  media.cdn_key = "k/1";
  long_text.text_data = std::string(300, 'x');  // a two-byte length: 300 = 0xac 0x02
  // In a tail, a lone 1 is a null column and a 0 precedes a value. The numeric row is 0, the four
  // bytes of 1.0f, then 1 and 1 for the missing key and text.
  const Case cases[] = {
      {"text", text, bytes({1, 1, 0, 2, 'h', 'i'})},
      {"numeric", numeric, bytes({0, 0, 0, 0x80, 0x3f, 1, 1})},
      {"media", media, bytes({1, 0, 3, 'k', '/', '1', 1})},
      {"long text", long_text, bytes({1, 1, 0, 0xac, 0x02}) + std::string(300, 'x')},
  };
  std::string all = "prefix";
  std::string expected = all;
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(c.row), head + c.tail) << c.what;
    RowBinaryWriter w(all);
    c.row.encode(w);
    expected += head + c.tail;
  }
  EXPECT_EQ(all, expected) << "rows appended after what the buffer holds";
}

TEST(MetricRowEncoding, TaggedRowAndNegativeStep) {
  MetricRow row{.project_id = "",
                .run_id = "r",
                .metric_name = "m",
                .tag = "ab",
                .step = -1,
                .timestamp_ms = 0,
                .value = -2.0f};
  EXPECT_EQ(encoded(row), bytes({0, 1, 'r', 1, 'm', 2, 'a', 'b'}) + le64(-1) + le64(0) +
                              bytes({0, 0, 0, 0, 0xc0, 1, 1}));
}

TEST(RichMetricRowEncoding, KeyAlwaysPresentAndVersionLast) {
  RichMetricRow row{.project_id = "p",
                    .run_id = "r",
                    .metric_name = "m",
                    .tag = "t",
                    .step = 3,
                    .timestamp_ms = 4,
                    .cdn_key = "k",
                    .mutation_version = (uint64_t{7} << 32) | 9};
  // The key here has a length but no null flag, unlike in MetricRow. The version 7 * 2^32 + 9 is
  // written low half first, hence 9 before 7.
  EXPECT_EQ(encoded(row), bytes({1, 'p', 1, 'r', 1, 'm', 1, 't'}) + le64(3) + le64(4) +
                              bytes({1, 'k', 9, 0, 0, 0, 7, 0, 0, 0}));
}

TEST(RowColumnLists, BacktickedInFieldOrder) {
  // These names go with rows that carry none, so their order must be that of the writes in encode;
  // a swap would put values in the wrong columns.
  EXPECT_EQ(MetricRow::kColumns,
            "`project_id`,`run_id`,`metric_name`,`tag`,`step`,`timestamp_ms`,`value`,`cdn_key`,"
            "`text_data`");
  EXPECT_EQ(RichMetricRow::kColumns,
            "`project_id`,`run_id`,`metric_name`,`tag`,`step`,`timestamp_ms`,`cdn_key`,"
            "`mutation_version`");
}

TEST(ReadRowDecoding, VersionedRawPointKeepsTheExactFloatBits) {
  uint32_t bits = 0x7fc00001;  // a NaN with a payload must come through untouched
  std::string f(4, '\0');
  std::memcpy(f.data(), &bits, 4);
  // The second row's five zero bytes are four of the float and one of is_value.
  std::string in = bytes({1, 'x'}) + le64(5) + le64(6) + f + bytes({1}) + le64(7) + bytes({0}) +
                   le64(8) + le64(9) + bytes({0, 0, 0, 0, 0}) + le64(10);
  auto rows = decode_rows<VersionedRawPoint>(in);
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 2u);
  const auto& a = (*rows)[0];
  // The bits are compared as an integer, because a NaN is not equal even to itself and a float
  // comparison could not confirm the payload.
  uint32_t got;
  std::memcpy(&got, &a.value, 4);
  EXPECT_EQ(a.tag, "x");
  EXPECT_EQ(a.step, 5);
  EXPECT_EQ(a.timestamp_ms, 6);
  EXPECT_EQ(got, bits);
  EXPECT_EQ(a.is_value, 1);
  EXPECT_EQ(a.inserted_ms, 7);
  EXPECT_EQ((*rows)[1].is_value, 0);
  EXPECT_EQ((*rows)[1].value, 0.0f);
}

TEST(ReadRowDecoding, TextIndexRowInDeclaredOrder) {
  std::string in = le64(-3) + bytes({1, 'm', 0, 1}) + le64(2) + bytes({1, 0}) + le64(5) + le64(11);
  auto rows = decode_rows<TextIndexRow>(in);
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  const auto& t = rows->front();
  EXPECT_EQ(t.step, -3);
  EXPECT_EQ(t.metric_name, "m");
  EXPECT_EQ(t.tag, "");
  EXPECT_EQ(t.is_text, 1);
  EXPECT_EQ(t.separator_count, 2u);
  EXPECT_EQ(t.non_empty, 1);
  EXPECT_EQ(t.ends_with_newline, 0);
  EXPECT_EQ(t.normalized_bytes, 5u);
  EXPECT_EQ(t.inserted_ms, 11);
}

TEST(ReadRowDecoding, SmallRowsOfOtherSubsystems) {
  auto cdn =
      decode_rows<CdnKeyBatchRow>(bytes({1, 'p', 1, 'r', 1, 'm'}) + le64(4) + bytes({2, 'k', '1'}));
  ASSERT_TRUE(cdn);
  EXPECT_EQ(cdn->at(0).step, 4);
  EXPECT_EQ(cdn->at(0).cdn_key, "k1");
  auto disk = decode_rows<DiskHeadroomRow>(le64(100) + le64(200));
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->at(0).largest_part_bytes, 100u);
  EXPECT_EQ(disk->at(0).unreserved_bytes, 200u);
}

TEST(ReadRowDecoding, RefusesTruncatedRowsAndStringsThatAreNotUtf8) {
  // The second and third rows are whole, so the bad text alone must make them fail: ff can't occur
  // in UTF-8, and c3 needs a continuation byte, which 28 is not.
  const std::string cases[] = {
      bytes({1, 'p', 1, 'r', 1, 'm'}),            // type code missing
      bytes({1, 0xff, 1, 'r', 1, 'm', 2}),        // project_id is not UTF-8
      bytes({1, 'p', 1, 'r', 2, 0xc3, 0x28, 2}),  // broken two-byte sequence
  };
  for (const auto& in : cases)
    EXPECT_FALSE(decode_rows<RegistryRow>(in)) << testing::PrintToString(in);
}

// Hands out a fixed body in pieces of the given sizes.
struct PieceSource {
  std::string body;
  std::deque<size_t> sizes;
  // A pointer, so the count outlives the source, which is moved into the cursor.
  size_t* reads = nullptr;  // counts the calls when given
  // Appends to out and returns whether more of the body remains, so the last piece arrives
  // together with false and the caller must still use it. Once the sizes run out, the rest comes
  // in a single piece.
  asio::awaitable<nolt::Result<bool>> read_some(std::string& out) {
    if (reads) ++*reads;
    size_t n = sizes.empty() ? body.size() : std::min(sizes.front(), body.size());
    if (!sizes.empty()) sizes.pop_front();
    out += body.substr(0, n);
    body.erase(0, n);
    co_return !body.empty();
  }
};

using nolt::testing::run_io;

asio::awaitable<nolt::Result<std::vector<RegistryRow>>> drain(
    RowCursor<RegistryRow, PieceSource> c) {
  std::vector<RegistryRow> rows;
  for (;;) {
    // An error ends the coroutine here; an empty optional means the answer is at its end, and the
    // rows go back to the test.
    NOLT_CO_LET(row, c.next());
    if (!row) co_return rows;
    rows.push_back(std::move(*row));
  }
}

TEST(RowCursor, RowsSplitAcrossPiecesAtEveryByte) {
  std::string body;
  RowBinaryWriter w(body);
  for (int i = 0; i < 3; ++i) {
    w.string("proj");
    w.string("run" + std::to_string(i));
    w.string(std::string(200, 'm'));  // a length of two LEB128 bytes
    w.uint8(static_cast<uint8_t>(i + 1));
  }
  // A row is 5 + 5 + 202 + 1 = 213 bytes, so pieces of 205 end inside the first long name, and
  // pieces of 1 split the two-byte length.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{205}, body.size()}) {
    PieceSource src{body, std::deque<size_t>(body.size(), piece)};
    auto rows = run_io(drain(RowCursor<RegistryRow, PieceSource>(std::move(src))));
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 3u) << piece;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ((*rows)[i].run_id, "run" + std::to_string(i));
      EXPECT_EQ((*rows)[i].metric_type, i + 1);
      EXPECT_EQ((*rows)[i].metric_name.size(), 200u);
    }
  }
}

TEST(RowCursor, EmptyAnswerEndsAndTruncatedLastRowFails) {
  auto none = run_io(drain(RowCursor<RegistryRow, PieceSource>(PieceSource{"", {}})));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Pieces of 3 cover all 9 bytes: a whole row of 7 and the start of another. The failure replaces
  // the list, so the good first row isn't returned.
  auto cut = run_io(drain(RowCursor<RegistryRow, PieceSource>(
      PieceSource{bytes({1, 'p', 1, 'r', 1, 'm', 2, 1, 'p'}), {3, 3, 3}})));
  EXPECT_FALSE(cut);
}

// A malformed row fails where it stands: the rest of a long answer is not read into memory.
TEST(RowCursor, MalformedRowFailsWithoutReadingOn) {
  std::string body = bytes({1, 0xff, 1, 'r', 1, 'm', 2});  // project_id is not UTF-8
  body += std::string(4096, '\0');
  size_t reads = 0;
  // The first piece of 16 bytes already holds the bad row's 7 bytes, so one read is enough to
  // fail; waiting for more input would raise the count.
  auto rows = run_io(drain(RowCursor<RegistryRow, PieceSource>(
      PieceSource{body, std::deque<size_t>(body.size(), 16), &reads})));
  EXPECT_FALSE(rows);
  EXPECT_EQ(reads, 1u);
}

}  // namespace
}  // namespace nolt_server::clickhouse
