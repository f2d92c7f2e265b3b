/*
 * Pins the exact text and bytes exchanged with ClickHouse: quoted literals, statements with values
 * bound into them, and RowBinary rows. Literals are compared with fixed strings and also undone by
 * an unquoting helper, so random bytes can be checked for a full round trip. RowBinary is tested
 * from hand-written bytes in both directions. The last test takes decoding row by row as the
 * reference for the decoder that handles a whole answer at once, errors included.
 */
#include <functional>
#include <optional>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "common/testing/bytes.h"
#include "nolt-server/src/clickhouse/fetch.h"
#include "nolt-server/src/clickhouse/literal.h"
#include "nolt-server/src/clickhouse/rowbinary.h"
#include "nolt-server/src/clickhouse/rows.h"

namespace nolt_server::clickhouse {
namespace {

using nolt::testing::bytes;

TEST(ClickHouseLiteral, Strings) {
  struct Case {
    std::string raw;
    std::string literal;
  };
  // Valid UTF-8 passes unchanged; bytes outside a valid sequence, and controls without a short
  // escape, become \x and two uppercase hex digits. The NUL case gives its length, 5, because a
  // string built from the bare pointer would end at the NUL.
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", R"('it\'s')"},
      {R"(back\slash)", R"('back\\slash')"},
      {"\\'", R"('\\\'')"},
      {"a\nb\tc\rd", R"('a\nb\tc\rd')"},
      {std::string("nul\0x", 5), R"('nul\0x')"},
      {"\x01\x1f\x7f", R"('\x01\x1F\x7F')"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "'caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80'"},
      {"\xff\xc3", R"('\xFF\xC3')"},
      {"\xc0\xaf", R"('\xC0\xAF')"},          // overlong '/'
      {"\xed\xa0\x80", R"('\xED\xA0\x80')"},  // surrogate
      {"?", "'?'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_string(c.raw), c.literal) << c.raw;
}

// Undoes quote_string the way ClickHouse reads a quoted literal.
std::string unquote(std::string_view lit) {
  EXPECT_GE(lit.size(), 2u);
  EXPECT_EQ(lit.front(), '\'');
  EXPECT_EQ(lit.back(), '\'');
  std::string out;
  // Both delimiters lie outside the loop. An escape consumes the character after its backslash, so
  // a quote seen at the top of the loop is one that would have ended the literal early.
  for (size_t i = 1; i + 1 < lit.size(); ++i) {
    char c = lit[i];
    EXPECT_NE(c, '\'') << "unescaped quote inside literal";
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = lit[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '0': out += '\0'; break;
      // With i on the x of \x1F, the two digits are parsed as 31 and skipped by adding 2; the
      // loop's own increment then leaves the escape.
      case 'x':
        out += static_cast<char>(std::stoi(std::string(lit.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      default: out += e;
    }
  }
  return out;
}

TEST(ClickHouseLiteral, RandomBytesRoundTripAndNeverCloseTheQuote) {
  std::mt19937_64 rng(20261215);
  static const char kSpecial[] = {'\'', '\\', '\0', '\n', '?', '"', '`', '\xc3', '\xa9', '\xff'};
  for (int n = 0; n < 20000; ++n) {
    std::string raw(rng() % 24, '\0');
    // Weighted towards the bytes that matter: quotes, backslashes, controls, UTF-8 leads.
    for (char& c : raw) c = (rng() % 3 == 0) ? kSpecial[rng() % sizeof kSpecial] : static_cast<char>(rng());
    ASSERT_EQ(unquote(quote_string(raw)), raw);
  }
}

TEST(ClickHouseBind, PlaceholdersOutsideQuotesOnly) {
  // Three values meet four question marks: the one inside quotes is neither counted nor replaced.
  // Values are used in order, and the backslash in the third is doubled, as quote_string does.
  auto sql = bind("SELECT count() FROM t WHERE project_id = ? AND run_id IN (?, ?) AND x = '?'",
                  {"p'1", "r1", std::string("r\\2")});
  ASSERT_TRUE(sql) << sql.error().to_string();
  EXPECT_EQ(*sql,
            R"(SELECT count() FROM t WHERE project_id = 'p\'1' AND run_id IN ('r1', 'r\\2') AND x = '?')");
}

TEST(ClickHouseBind, NumbersAndArrays) {
  auto sql = bind("? ? ? ? ?", {int64_t{-5}, uint64_t{18446744073709551615u}, true,
                                Value::Strings{"a", "b'"}, Value::Ints{1, -2}});
  ASSERT_TRUE(sql);
  EXPECT_EQ(*sql, R"(-5 18446744073709551615 true ['a','b\''] [1,-2])");
}

// A literal never fuses with the statement text around its placeholder.
TEST(ClickHouseBind, LiteralsStayTokensOfTheirOwn) {
  struct Case {
    std::string sql;
    std::vector<Value> values;
    std::string bound;
  };
  // A space goes in where the literal would join its neighbour: 5 after LIMIT 1 would read as 15,
  // and 1 before .5 as 1.5. Brackets and the equals sign can't merge with a value, so the last
  // case gains none.
  const Case cases[] = {
      {"x -? AND y = 1", {int64_t{-5}}, "x - -5 AND y = 1"},  // not "--5 AND ...", a comment
      {"x-?", {-0.5}, "x- -0.5"},
      {"LIMIT 1?", {int64_t{5}}, "LIMIT 1 5"},
      {"? ?", {"a", "b"}, "'a' 'b'"},
      {"??", {"a", "b"}, "'a' 'b'"},  // not 'a''b', one string
      {"?'x'", {"a"}, "'a' 'x'"},
      {"?.5", {int64_t{1}}, "1 .5"},
      {"f(?)=?", {true, -1.0}, "f(true)=-1"},
  };
  for (const auto& c : cases) {
    auto sql = clickhouse::bind(c.sql, c.values);
    ASSERT_TRUE(sql) << c.sql;
    EXPECT_EQ(*sql, c.bound) << c.sql;
  }
}

// After a comment this scanner cannot tell quoted text from SQL: in "/* ' */ x = '?'" it would
// take the '?' for a placeholder and put the value's text outside any quotes.
TEST(ClickHouseBind, StatementsWithCommentsAreRefused) {
  // A scan blind to comments would count one placeholder in each of these, matching the single
  // value, so a wrong count can't explain the refusal.
  for (std::string_view sql :
       {"/* ' */ SELECT '?'", "SELECT ? -- it's", "SELECT 1 /* ? */", "SELECT ? # it's"}) {
    EXPECT_FALSE(clickhouse::bind(sql, {"a"})) << sql;
  }
  auto sql = bind("SELECT '-- ?', \"/*\", '#', ?", {"a"});
  ASSERT_TRUE(sql);
  EXPECT_EQ(*sql, "SELECT '-- ?', \"/*\", '#', 'a'");
}

TEST(ClickHouseBind, CountMismatchIsAnError) {
  EXPECT_FALSE(bind("? ?", {"a"}));
  EXPECT_FALSE(bind("?", {"a", "b"}));
  EXPECT_TRUE(bind("no placeholders", {}));
}

TEST(RowBinary, WriterBytes) {
  struct Case {
    std::function<void(RowBinaryWriter&)> write;
    std::string expected;
  };
  // A varuint holds seven bits per byte, lowest first, with the top bit set while more follow: 300
  // = 2 * 128 + 44 gives 44 + 128 = 0xac, then 0x02. A nullable starts with a flag byte: 1 for
  // null with nothing after it, 0 with the value following.
  const Case cases[] = {
      {[](auto& w) { w.string(""); }, bytes({0})},
      {[](auto& w) { w.string("ab"); }, bytes({2, 'a', 'b'})},
      {[](auto& w) { w.varuint(127); }, bytes({0x7f})},
      {[](auto& w) { w.varuint(128); }, bytes({0x80, 0x01})},
      {[](auto& w) { w.varuint(300); }, bytes({0xac, 0x02})},
      {[](auto& w) { w.int64(-2); }, bytes({0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {[](auto& w) { w.uint64(1); }, bytes({1, 0, 0, 0, 0, 0, 0, 0})},
      {[](auto& w) { w.float32(1.0f); }, bytes({0, 0, 0x80, 0x3f})},
      {[](auto& w) { w.nullable_float32(std::nullopt); }, bytes({1})},
      {[](auto& w) { w.nullable_float32(-2.0f); }, bytes({0, 0, 0, 0, 0xc0})},
      {[](auto& w) { w.nullable_string(std::nullopt); }, bytes({1})},
      {[](auto& w) { w.nullable_string("x"); }, bytes({0, 1, 'x'})},
  };
  for (const auto& c : cases) {
    std::string out;
    RowBinaryWriter w(out);
    c.write(w);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(RowBinary, LongStringLength) {
  std::string out;
  RowBinaryWriter w(out);
  // 200000 takes a three-byte length, c0 9a 0c. Reaching the end after the read shows that the
  // length was consumed whole and nothing followed the text.
  w.string(std::string(200000, 'z'));
  RowBinaryReader r(out);
  EXPECT_EQ(r.string().value().size(), 200000u);
  EXPECT_TRUE(r.at_end());
}

TEST(RowBinary, ReaderRefusesTruncatedAndMalformedInput) {
  struct Case {
    std::string in;
    std::function<bool(RowBinaryReader&)> read_ok;
  };
  // Some inputs end too soon, as the text that claims 5 bytes but has 1, or the 0x80 whose top bit
  // promises another byte. Others are malformed: a varuint of 11 bytes where 64 bits need at most
  // 10, and a null flag of 2.
  const Case cases[] = {
      {"", [](auto& r) { return r.int64().has_value(); }},
      {bytes({1, 2, 3}), [](auto& r) { return r.uint64().has_value(); }},
      {bytes({5, 'a'}), [](auto& r) { return r.string().has_value(); }},
      {bytes({0x80}), [](auto& r) { return r.string().has_value(); }},
      {bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       [](auto& r) { return r.varuint().has_value(); }},
      {bytes({2}), [](auto& r) { return r.nullable_string().has_value(); }},
      {bytes({0, 1, 2}), [](auto& r) { return r.nullable_float32().has_value(); }},
  };
  for (const auto& c : cases) {
    RowBinaryReader r(c.in);
    EXPECT_FALSE(c.read_ok(r));
  }
}

// One row of a series read, as ClickHouse encodes it.
std::string point_row(std::string_view tag, int64_t step, uint8_t is_value = 1) {
  std::string out;
  RowBinaryWriter w(out);
  // The order of these writes is the column order VersionedRawPoint::decode expects; RowBinary
  // carries no names to catch a swap. After the tag come 29 fixed bytes: 8 + 8 + 4 + 1 + 8.
  w.string(tag);
  w.int64(step);
  w.int64(1'700'000'000'000 + step);
  w.float32(static_cast<float>(step) / 3);
  w.uint8(is_value);
  w.int64(1'700'000'500'000 + step);
  return out;
}

// The whole-answer decoder against decode row by row: the same points, or the same error.
TEST(RowBinary, VersionedPointsDecodeAllMatchesRowByRow) {
  const std::string long_tag(200, 't');
  const std::string full = point_row("a", 1);
  struct Case {
    std::string name;
    std::string body;
  };
  // Cuts go by byte count: 100 bytes of the long row keep 2 bytes of length and 98 of tag, and 1
  // byte keeps a length whose continuation is missing.
  const Case cases[] = {
      {"empty", ""},
      {"empty tags", point_row("", 1) + point_row("", 2, 0) + point_row("", 3)},
      {"repeated then changed tags",
       point_row("a", 1) + point_row("a", 2) + point_row("b", 1) + point_row("a", 1)},
      {"long tags take the two-byte length", point_row(long_tag, 1) + point_row(long_tag, 2) +
                                                 point_row("x", 3) + point_row(long_tag, 4)},
      {"tag that is not UTF-8", point_row("a", 1) + point_row("\xff", 2)},
      {"tag repeated up to a bad one",
       point_row("\xc3\xa9", 1) + point_row("\xc3\xa9", 2) + point_row("\xc3", 3)},
      {"cut inside the fixed columns", full + full.substr(0, full.size() - 1)},
      {"cut inside the tag", full + full.substr(0, 1)},
      {"cut inside a long tag", point_row(long_tag, 1).substr(0, 100)},
      {"cut inside the length", point_row(long_tag, 1).substr(0, 1)},
      {"length longer than 10 bytes",
       full + bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VersionedRawPoint> expected;
    std::optional<nolt::Error> expected_error;
    RowBinaryReader r(c.body);
    while (!r.at_end()) {
      auto row = VersionedRawPoint::decode(r);
      if (!row) {
        expected_error = row.error();
        break;
      }
      expected.push_back(*row);
    }
    auto got = decode_rows<VersionedRawPoint>(c.body);
    ASSERT_EQ(got.has_value(), !expected_error);
    if (expected_error) {
      EXPECT_EQ(got.error().message(), expected_error->message());
      EXPECT_EQ(got.error().kind(), expected_error->kind());
      continue;
    }
    ASSERT_EQ(got->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& a = (*got)[i];
      const auto& b = expected[i];
      EXPECT_EQ(std::tie(a.tag, a.step, a.timestamp_ms, a.value, a.is_value, a.inserted_ms),
                std::tie(b.tag, b.step, b.timestamp_ms, b.value, b.is_value, b.inserted_ms))
          << "row " << i;
    }
  }
}

}  // namespace
}  // namespace nolt_server::clickhouse
