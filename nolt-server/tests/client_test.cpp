// The PostgreSQL client on one connection: bound parameters, text and binary results, typed
// reads and their decode errors, server errors with their SQLSTATE, and arrays whose elements
// survive any characters.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/core/error.h"
#include "nolt-server/tests/pg_support.h"

namespace nolt_server::pg {
namespace {

using nolt::ErrorKind;
using nolt::Result;
using testing::PgPoolTest;

// Wraps the pool's coroutine API so a test body reads as straight-line code. The database access
// itself comes from PgPoolTest, through pool().
class ClientTest : public PgPoolTest {
 protected:
  // The lambda captures sql, params and format by reference, and the coroutine reads them after it
  // first suspends. That holds because block_on hands back the finished Result, so this call's
  // arguments and the temporary closure are still alive while the coroutine runs.
  Result<Rows> query(std::string_view sql, Params params = {}, Format format = Format::text) {
    return block_on([&]() -> asio::awaitable<Result<Rows>> {
      co_return co_await pool().query(sql, params, format);
    }());
  }
};

TEST_F(ClientTest, TypedValuesRoundTripInTextAndBinary) {
  for (Format format : {Format::text, Format::binary}) {
    SCOPED_TRACE(format == Format::text ? "text" : "binary");
    // The casts on the placeholders fix each parameter's type on the server. INT64_MIN is written
    // as -9223372036854775807 - 1 because the literal 9223372036854775808 does not fit a signed
    // 64-bit integer. The empty optional is bound as NULL.
    auto rows = query(
        "SELECT $1::BIGINT AS big, $2::INTEGER AS int, $3::TEXT AS txt, $4::BOOLEAN AS flag,"
        " $5::BIGINT AS missing, 2.5::DOUBLE PRECISION AS dbl, 'NaN'::DOUBLE PRECISION AS nan,"
        " 7::SMALLINT AS small",
        Params::of(int64_t{-9223372036854775807 - 1}, int32_t{-5}, "é \"x\"", true,
                   std::optional<int64_t>{}),
        format);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    auto row = (*rows)[0];
    EXPECT_EQ(row.get<int64_t>("big").value(), INT64_MIN);
    EXPECT_EQ(row.get<int32_t>("int").value(), -5);
    EXPECT_EQ(row.get<std::string>("txt").value(), "é \"x\"");
    EXPECT_EQ(row.get<bool>("flag").value(), true);
    EXPECT_EQ(row.get<std::optional<int64_t>>("missing").value(), std::nullopt);
    // Reads the first column by index and through an optional, although it is not NULL: the
    // optional then simply holds the value.
    EXPECT_EQ(row.get<std::optional<int64_t>>(0).value(), INT64_MIN);
    EXPECT_EQ(row.get<double>("dbl").value(), 2.5);
    // NaN compares unequal to itself, so EXPECT_EQ could not succeed here.
    EXPECT_TRUE(std::isnan(row.get<double>("nan").value()));
    EXPECT_EQ(row.get<int16_t>("small").value(), 7);
  }
}

// A typed read that does not match its column returns an invalid_data error instead of converting,
// throwing or giving a default.
TEST_F(ClientTest, ReadsThatDoNotFitAreDecodeErrors) {
  // The rows arrive in the default text format, where the INTEGER 1 is the same text as a BIGINT
  // 1. The first case is still refused, so the read goes by the column's type and not by whether
  // its text would parse.
  auto rows = query("SELECT 1::INTEGER AS four, NULL::BIGINT AS nothing, 'x'::TEXT AS word");
  ASSERT_TRUE(rows) << rows.error();
  auto row = (*rows)[0];
  // The reads run while this array is built, and the loop below only checks the stored results.
  // The three columns have indexes 0 to 2, so 3 is the first index past the end.
  struct Case {
    const char* what;
    Result<int64_t> got;
    const char* message;
  } cases[] = {
      {"INTEGER read as BIGINT", row.get<int64_t>("four"), "does not hold a 64-bit integer"},
      {"NULL where not optional", row.get<int64_t>("nothing"), "unexpected NULL"},
      {"text read as BIGINT", row.get<int64_t>("word"), "does not hold a 64-bit integer"},
      {"missing column", row.get<int64_t>("absent"), "no column named absent"},
      {"column past the end", row.get<int64_t>(3), "no column at index 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().kind(), ErrorKind::invalid_data);
    EXPECT_NE(c.got.error().message().find(c.message), std::string::npos) << c.got.error();
  }
}

TEST_F(ClientTest, ServerErrorsKeepTheirSqlstateAndTheConnectionStaysUsable) {
  // One connection at most, so the three failing statements and the good one after them cannot
  // spread over several connections.
  options_.max_connections = 1;
  struct Case {
    const char* sql;
    const char* sqlstate;
  } cases[] = {
      {"SELECT 1/0", "22012"},
      {"SELEC 1", "42601"},
      {"SELECT * FROM no_such_table", "42P01"},
  };
  // The cases fail for different reasons: 22012 is division by zero, 42601 a syntax error and
  // 42P01 an undefined table.
  for (const auto& c : cases) {
    auto r = query(c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().kind(), ErrorKind::sqlstate) << c.sql;
    EXPECT_EQ(r.error().code(), c.sqlstate) << c.sql;
  }
  // A failed statement must not leave the connection in a state that blocks the next one.
  auto after = query("SELECT 1::BIGINT");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(pool().stats().open, 1u);
}

TEST_F(ClientTest, ParametersNeverBecomeStatementText) {
  ASSERT_TRUE(query("CREATE TABLE t (v TEXT)"));
  // Pasted between quotes in the INSERT, this text would close the string and the value list, drop
  // the table and comment out the rest. As a bound parameter it is plain data.
  const char* hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(query("INSERT INTO t VALUES ($1)", Params::of(hostile)));
  // This SELECT would fail if the DROP had run, and the comparison below shows the text was stored
  // whole.
  auto rows = query("SELECT v FROM t");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)[0].get<std::string>(0).value(), hostile);
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(ClientTest, NulBytesAreRefusedBeforeSending) {
  // The explicit length 3 keeps the byte after the NUL; built from the pointer alone, the string
  // would end at "a". PostgreSQL text cannot hold a NUL, and the error names the parameter by its
  // placeholder number.
  auto r = query("SELECT $1::TEXT", Params::of(std::string("a\0b", 3)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
  EXPECT_NE(r.error().message().find("parameter $1 holds a NUL byte"), std::string::npos);
  // The same rule reaches inside arrays: one bad element after a good one refuses the whole query.
  std::vector<std::string> with_nul{"ok", std::string("\0", 1)};
  EXPECT_FALSE(query("SELECT $1::TEXT[]", Params::of(text_array(with_nul))));
}

TEST_F(ClientTest, TextArrayElementsComeBackUnchanged) {
  // Each element is awkward in PostgreSQL's array text form, where quotes, backslashes, commas,
  // braces and outer spaces have a meaning, an unquoted NULL is a null and an empty string has to
  // be quoted. The checks after the loop use positions 6 and 14, so a new element belongs at the
  // end.
  std::vector<std::optional<std::string>> elements{
      "plain",
      "with \"quotes\"",
      "back\\slash",
      "a,b",
      "{}",
      "{\"nested\"}",
      "NULL",
      "null",
      "",
      " ",
      "  padded  ",
      "tab\there",
      "new\nline",
      "ünïcødé",
      std::nullopt,
      "\\\"",
  };
  // WITH ORDINALITY numbers the elements and ORDER BY n restores their order; without it SQL
  // promises no row order, and comparing by index would be unsound.
  auto rows = query(
      "SELECT value, value IS NULL AS is_null FROM UNNEST($1::TEXT[]) WITH ORDINALITY AS"
      " u(value, n) ORDER BY n",
      Params::of(text_array(elements)));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    EXPECT_EQ((*rows)[i].get<std::optional<std::string>>(0).value(), elements[i]) << i;
  }
  // The element "NULL" is text, only the real NULL is NULL.
  EXPECT_FALSE((*rows)[6].get<bool>("is_null").value());
  EXPECT_TRUE((*rows)[14].get<bool>("is_null").value());
}

TEST_F(ClientTest, BigintArraysCarryNullsAndTheWholeRange) {
  // Holds both ends of the 64-bit range, where a detour through a double or a narrower integer
  // would lose digits.
  std::vector<std::optional<int64_t>> elements{0, -1, INT64_MIN, INT64_MAX, std::nullopt, 42};
  auto rows =
      query("SELECT value FROM UNNEST($1::BIGINT[]) WITH ORDINALITY AS u(value, n) ORDER BY n",
            Params::of(bigint_array(elements)));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    EXPECT_EQ((*rows)[i].get<std::optional<int64_t>>(0).value(), elements[i]) << i;
  }
  // An empty array must arrive as an array without elements, not as NULL or as one empty string.
  // COUNT(*) returns one row even then, so reading row 0 is valid.
  std::vector<std::string> empty;
  auto none = query("SELECT COUNT(*) FROM UNNEST($1::TEXT[])", Params::of(text_array(empty)));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ((*none)[0].get<int64_t>(0).value(), 0);
}

TEST_F(ClientTest, DoublesTravelAsTheSameValue) {
  // 0.1 has no exact binary form, and 1.7976931348623157e308 is the largest finite double, so a
  // value sent with too few digits would come back different.
  const double values[] = {660.0, 0.1, -2.5e-300, 1.7976931348623157e308,
                           std::numeric_limits<double>::infinity()};
  for (double v : values) {
    // The second column compares on the server, so it shows what PostgreSQL received and not just
    // that the round trip is symmetric. It is true for 660.0 alone.
    auto rows = query("SELECT $1::double precision, $1::double precision = 660", Params::of(v));
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ((*rows)[0].get<double>(0).value(), v);
    EXPECT_EQ((*rows)[0].get<bool>(1).value(), v == 660.0);
  }
}

TEST_F(ClientTest, AffectedRowsAndEmptyResults) {
  ASSERT_TRUE(query("CREATE TABLE t (v BIGINT)"));
  // generate_series(1, 3) yields three rows, hence the affected count of 3.
  auto inserted = query("INSERT INTO t SELECT generate_series(1, 3)");
  ASSERT_TRUE(inserted) << inserted.error();
  EXPECT_EQ(inserted->affected(), 3u);
  auto none = query("SELECT v FROM t WHERE v > 10");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  // An empty result is a success as a set of rows, but asking it for one row is a not_found error.
  ASSERT_FALSE(none->one());
  EXPECT_EQ(none->one().error().kind(), ErrorKind::not_found);
}

TEST(ConnectOptions, UrlsParseAndBadOnesAreRefused) {
  auto good = parse_connect_options("postgresql://u@localhost:5433/db?connect_timeout=3");
  ASSERT_TRUE(good) << good.error();
  // Looks for an exact key and value pair, so the test does not depend on the order of the
  // settings or on further entries.
  auto has = [&](std::string k, std::string v) {
    return std::find(good->settings.begin(), good->settings.end(), std::pair(k, v)) !=
           good->settings.end();
  };
  EXPECT_TRUE(has("user", "u"));
  EXPECT_TRUE(has("port", "5433"));
  EXPECT_TRUE(has("dbname", "db"));
  // The first URL carries an option that is not known, the second an IPv6 host whose bracket is
  // never closed.
  for (const char* bad : {"postgresql://h/db?bogus_option=1", "postgresql://[::1/db"}) {
    auto r = parse_connect_options(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("invalid PostgreSQL connection URL"), std::string::npos);
  }
}

}  // namespace
}  // namespace nolt_server::pg
