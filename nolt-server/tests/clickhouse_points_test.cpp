// Point inserts and the reads of series and text statistics, against the ClickHouse stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/core/log.h"
#include "nolt-server/src/clickhouse/literal.h"
#include "nolt-server/src/clickhouse/reads.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "nolt-server/tests/standin_client.h"

namespace nolt_server::clickhouse {
namespace {

using std::chrono::seconds;

// Fills in the key and a timestamp of 1000 + step but no payload; numeric, text and media build on
// it and set one payload each. The fixed project and run are the ones the fixture's read helpers
// ask for, so a row given others drops out of those reads.
MetricRow point(std::string metric, std::string tag, int64_t step) {
  MetricRow row;
  row.project_id = "p";
  row.run_id = "r";
  row.metric_name = std::move(metric);
  row.tag = std::move(tag);
  row.step = step;
  row.timestamp_ms = 1000 + step;
  return row;
}
MetricRow numeric(std::string metric, std::string tag, int64_t step, float value) {
  MetricRow row = point(std::move(metric), std::move(tag), step);
  row.value = value;
  return row;
}
MetricRow text(std::string metric, int64_t step, std::string line) {
  MetricRow row = point(std::move(metric), "", step);
  row.text_data = std::move(line);
  return row;
}
MetricRow media(std::string metric, int64_t step, std::string key) {
  MetricRow row = point(std::move(metric), "", step);
  row.cdn_key = std::move(key);
  return row;
}

// Every written column read back by the stand-in, our decoder's counterpart.
struct StoredRow {
  MetricRow row;
  // Columns are read by position, since RowBinary carries no names, so the SELECT list of a query
  // decoded into this type must keep this order. Value, key and text are read as nullable because
  // the rows written here set just one of them.
  static nolt::Result<StoredRow> decode(RowBinaryReader& r) {
    StoredRow s;
    s.row.project_id = NOLT_TRY(r.string());
    s.row.run_id = NOLT_TRY(r.string());
    s.row.metric_name = NOLT_TRY(r.string());
    s.row.tag = NOLT_TRY(r.string());
    s.row.step = NOLT_TRY(r.int64());
    s.row.timestamp_ms = NOLT_TRY(r.int64());
    s.row.value = NOLT_TRY(r.nullable_float32());
    s.row.cdn_key = NOLT_TRY(r.nullable_string());
    s.row.text_data = NOLT_TRY(r.nullable_string());
    return s;
  }
};

class ClickHousePointsTest : public testing::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    if (HasFatalFailure()) return;
    create_schema();
  }
  void insert(std::vector<MetricRow> rows, bool synchronous = false) {
    auto done = run(insert_metric_points(client(), rows, seconds(10), synchronous));
    ASSERT_TRUE(done) << done.error().to_string();
  }
  std::vector<VersionedRawPoint> series(std::string metric, std::optional<int64_t> since = {}) {
    auto got = run(fetch_versioned_points(client(), "p", "r", metric, since));
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? *got : std::vector<VersionedRawPoint>{};
  }
  TextIndexQueryResult text_index(std::vector<std::string> names,
                                  std::optional<int64_t> since = {}) {
    auto got = run(query_text_index(client(), "p", "r", names, since));
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? *got : TextIndexQueryResult{};
  }
};

TEST_F(ClickHousePointsTest, RowsComeBackAsWrittenInBothInsertModes) {
  std::vector<MetricRow> rows = {numeric("loss", "", 1, 0.5f), numeric("loss", "eval", 1, -1e30f),
                                 text("log", 2, "caf\xc3\xa9\n"), media("img", 3, "p/r/img/3.png")};
  rows[0].project_id = rows[1].project_id = "p'\\q";  // quoting never reaches RowBinary
  insert({rows[0], rows[1]});
  insert({rows[2], rows[3]}, true);
  // The result order follows from the sort: p comes before p'\q, img before log, and the empty tag
  // before eval, so the two rows written synchronously come first.
  auto stored = select<StoredRow>(
      "SELECT project_id, run_id, metric_name, tag, step, timestamp_ms, value, cdn_key, text_data "
      "FROM vadr2.metrics FINAL ORDER BY project_id, metric_name, tag, step");
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].row, rows[3]);
  EXPECT_EQ(stored[1].row, rows[2]);
  EXPECT_EQ(stored[2].row, rows[0]);
  EXPECT_EQ(stored[3].row, rows[1]);
}

// The import lane's synchronous insert bypasses the asynchronous buffer, yet still waits for it:
// only async_insert changes.
TEST_F(ClickHousePointsTest, InsertModesSendTheirAsyncSettings) {
  for (bool synchronous : {false, true}) {
    SCOPED_TRACE(synchronous ? "synchronous" : "buffered");
    // The log is cleared in each pass, so the one insert entry found below belongs to this mode.
    ASSERT_TRUE(standin_->control("DELETE", "log"));
    insert({numeric("m", "", 1, 1)}, synchronous);
    auto log = standin_->control("GET", "log");
    ASSERT_TRUE(log) << log.error().to_string();
    std::vector<nlohmann::json> inserts;
    // Other queries may share the log, so entries are picked by kind, and the count check guards
    // the indexing that follows. Settings are compared as strings.
    for (const auto& e : nlohmann::json::parse(*log)) {
      if (e["query_kind"] == "Insert") inserts.push_back(e["settings"]);
    }
    ASSERT_EQ(inserts.size(), 1u);
    EXPECT_EQ(inserts[0]["async_insert"], synchronous ? "0" : "1");
    EXPECT_EQ(inserts[0]["wait_for_async_insert"], "1");
    EXPECT_EQ(inserts[0]["materialized_views_ignore_errors"], "0");
  }
}

TEST_F(ClickHousePointsTest, ManyChunksInOneInsert) {
  std::vector<MetricRow> rows;
  // The step is the loop counter, so no two rows are the same point and none can merge away: the
  // count must be the full 60000, spread over 7 metrics.
  for (int i = 0; i < 60000; ++i) rows.push_back(numeric("m" + std::to_string(i % 7), "", i, i));
  insert(rows);
  EXPECT_EQ(select<SingleU64>("SELECT count() AS val FROM vadr2.metrics").at(0).val, 60000u);
}

TEST_F(ClickHousePointsTest, EmptyInsertMakesNoRequest) {
  // Nothing is expected to listen on this port, so success with an empty list shows that no
  // request was sent. The second call, with one row, shows that this client does fail when used
  // and that the error counts as transient.
  Client unreachable(io_.get_executor(), "http://127.0.0.1:1", "u", "p", {});
  nolt::log::ScopedCapture capture;
  auto done = run(insert_metric_points(unreachable, {}, seconds(10), false));
  EXPECT_TRUE(done);
  EXPECT_TRUE(capture.events().empty());
  auto refused = run(
      insert_metric_points(unreachable, std::vector{numeric("m", "", 1, 1)}, seconds(10), false));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_transient_clickhouse_error(refused.error()));
}

TEST_F(ClickHousePointsTest, SuccessfulInsertLogsItsRowCount) {
  nolt::log::ScopedCapture capture;
  insert({numeric("m", "", 1, 1), numeric("m", "", 2, 2)});
  auto events = capture.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "Flushed 2 rows to ClickHouse");
  EXPECT_EQ(events.back().level, nolt::log::Level::debug);
}

TEST_F(ClickHousePointsTest, CountRunRowsBindsTheProjectAndEachRun) {
  std::vector<MetricRow> rows = {numeric("m", "", 1, 1), numeric("m", "", 2, 1)};
  // Two rows belong to r and one each to r2 and r3; the count asks for r and r2, so 3 shows that
  // r3 was left out.
  rows.push_back(rows[0]);
  rows.back().run_id = "r2";
  rows.push_back(rows[0]);
  rows.back().run_id = "r3";
  insert(rows);
  std::vector<std::string> runs = {"r", "r2"};
  auto count =
      run(count_run_rows(client(), "vadr2.metrics", placeholder_list(runs.size()), "p", runs));
  ASSERT_TRUE(count) << count.error().to_string();
  EXPECT_EQ(*count, 3u);
  // None of these rows reach the second table, and the count of 0 must arrive as a success.
  count =
      run(count_run_rows(client(), "vadr2.rich_metrics", "?", "p", std::vector<std::string>{"r"}));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
}

TEST_F(ClickHousePointsTest, FullSeriesReadHoldsTheNewestNumericVersionPerPoint) {
  // Two inserts give step 1 and step 2 a second version each. Step 1 reads back as 10, not 1, and
  // b keeps its only version; the differently cased B is a separate point.
  insert({numeric("m", "", 1, 1), numeric("m", "", 2, 2), numeric("m", "b", 1, 5)});
  insert({numeric("m", "", 1, 10), text("m", 2, "now text"), numeric("m", "B", 1, 6),
          numeric("other", "", 1, 9)});
  auto got = series("m");
  ASSERT_EQ(got.size(), 3u);
  // Tags in byte order: "" < "B" < "b"; step 2's newest version is text and drops out.
  EXPECT_EQ(got[0].tag, "");
  EXPECT_EQ(got[0].step, 1);
  EXPECT_EQ(got[0].value, 10.0f);
  EXPECT_EQ(got[0].timestamp_ms, 1001);
  EXPECT_EQ(got[1].tag, "B");
  EXPECT_EQ(got[2].tag, "b");
  for (const auto& p : got) EXPECT_EQ(p.is_value, 1);
  EXPECT_TRUE(series("missing").empty());
}

TEST_F(ClickHousePointsTest, IncrementalSeriesReadIsStrictlyAfterTheWatermark) {
  // Insertion times are set by hand, so the bounds can be tested to the millisecond: rows at 5001
  // are left out for 5001 and returned for 5000.
  insert_at({numeric("m", "", 1, 1)}, 5000);
  insert_at({numeric("m", "", 1, 2), text("m", 2, "t")}, 5001);
  EXPECT_EQ(series("m", int64_t{5001}).size(), 0u) << "a row at the bound is not returned";
  auto after = series("m", int64_t{5000});
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].value, 2.0f);
  EXPECT_EQ(after[1].step, 2);
  // An incremental read keeps text versions, with is_value 0 and value 0, where the full read
  // drops the point. The caller must check is_value before using the value.
  EXPECT_EQ(after[1].is_value, 0) << "text version of a point";
  EXPECT_EQ(after[1].value, 0.0f);
  EXPECT_EQ(after[1].inserted_ms, 5001);
  auto all = series("m", int64_t{4999});
  ASSERT_EQ(all.size(), 3u) << "both versions of step 1, unmerged";
  EXPECT_EQ(all[2].step, 2);
}

TEST_F(ClickHousePointsTest, NumericSeriesIsUntaggedWithinInclusiveBounds) {
  insert({numeric("m", "", 1, 1), numeric("m", "", 2, 2), numeric("m", "", 3, 3),
          numeric("m", "t", 2, 20), text("m", 4, "x")});
  // The range 2 to 4 gives two points: step 1 lies below it, the other point at step 2 has a tag,
  // and step 4 is text. Reversed bounds give an empty success, and the full int64_t range is
  // accepted.
  auto got = run(fetch_numeric_series(client(), "p", "r", "m", 2, 4));
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].step, 2);
  EXPECT_EQ((*got)[0].value, 2.0f);
  EXPECT_EQ((*got)[1].step, 3);
  auto none = run(fetch_numeric_series(client(), "p", "r", "m", 3, 2));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto everything = run(fetch_numeric_series(client(), "p", "r", "m", INT64_MIN, INT64_MAX));
  ASSERT_TRUE(everything);
  EXPECT_EQ(everything->size(), 3u);
}

TEST_F(ClickHousePointsTest, TextIndexStatisticsOfTheNormalizedText) {
  insert({text("log", 1, "a\r\nb\rc"), text("log", 2, ""), text("log", 3, "x\n"),
          numeric("log", "", 4, 1), text("other", 1, "zzz")});
  auto full = text_index({"log"});
  ASSERT_EQ(full.rows.size(), 3u) << "only text points in a full read";
  // Both \r\n and a lone \r become one \n, so the 6 raw bytes turn into a\nb\nc: 5 bytes with 2
  // separators and no newline at the end.
  const TextIndexRow& a = full.rows[0];
  EXPECT_EQ(a.is_text, 1);
  EXPECT_EQ(a.separator_count, 2u);
  EXPECT_EQ(a.non_empty, 1);
  EXPECT_EQ(a.ends_with_newline, 0);
  EXPECT_EQ(a.normalized_bytes, 5u);
  const TextIndexRow& empty = full.rows[1];
  EXPECT_EQ(empty.is_text, 1);
  EXPECT_EQ(empty.non_empty, 0);
  EXPECT_EQ(empty.separator_count, 0u);
  const TextIndexRow& x = full.rows[2];
  EXPECT_EQ(x.separator_count, 1u);
  EXPECT_EQ(x.ends_with_newline, 1);
  int64_t newest = 0;
  for (const auto& r : full.rows) newest = std::max(newest, r.inserted_ms);
  EXPECT_GE(full.max_inserted_ms, newest) << "covers the numeric point as well";

  auto nothing = text_index({"absent"});
  EXPECT_TRUE(nothing.rows.empty());
  EXPECT_EQ(nothing.max_inserted_ms, 0);
}

TEST_F(ClickHousePointsTest, IncrementalTextIndexHasEveryVersionInPointOrder) {
  insert_at({text("log", 1, "one\n"), text("log", 2, "two\n")}, 7000);
  auto full = text_index({"log"});
  ASSERT_EQ(full.rows.size(), 2u);
  EXPECT_EQ(full.max_inserted_ms, 7000);
  insert_at({numeric("log", "", 1, 5)}, 7001);
  insert_at({text("log", 1, "again\n"), text("b", 1, "\n")}, 7002);
  // Three versions were written after 7000, and two of them are of step 1 in log. Rows sort by
  // metric name, whatever order the names are passed in, then by point and insertion time.
  auto delta = text_index({"log", "b"}, int64_t{7000});
  // The incremental read leaves the maximum at 0, so the newest time has to come from the rows'
  // own inserted_ms.
  EXPECT_EQ(delta.max_inserted_ms, 0);
  ASSERT_EQ(delta.rows.size(), 3u);
  EXPECT_EQ(delta.rows[0].metric_name, "b");
  EXPECT_EQ(delta.rows[1].metric_name, "log");
  EXPECT_EQ(delta.rows[1].is_text, 0) << "the numeric version first";
  EXPECT_EQ(delta.rows[1].inserted_ms, 7001);
  EXPECT_EQ(delta.rows[2].is_text, 1);
  EXPECT_EQ(delta.rows[2].inserted_ms, 7002);
  EXPECT_EQ(text_index({"log"}).max_inserted_ms, 7002) << "over every version, text or not";
}

}  // namespace
}  // namespace nolt_server::clickhouse
