// The schema set-up against the ClickHouse stand-in, from each earlier state of the schema.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/core/log.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "nolt-server/src/clickhouse/schema.h"
#include "nolt-server/tests/standin_client.h"

namespace nolt_server::clickhouse {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tests compare these texts as a whole and in order, so a change of wording in the set-up has to
// be made here too.
constexpr std::string_view kMigrating =
    "Migrating vadr2.metrics to tagged schema (adding tag to ORDER BY)";
constexpr std::string_view kMigrated = "Migration complete: vadr2.metrics now has tag in ORDER BY";

// The legacy table: no tag in the sorting key, value not yet nullable, none of the later columns.
std::string legacy_table(std::string_view extra_columns, std::string_view order_by) {
  // extra_columns is pasted between metric_name and step, so it must be empty or end with its own
  // comma, as in "tag LowCardinality(String) DEFAULT '',".
  return fmt::format(
      "CREATE TABLE vadr2.metrics (project_id LowCardinality(String), run_id "
      "LowCardinality(String), metric_name LowCardinality(String), {} step Int64, value Float64, "
      "inserted_at DateTime64(3) DEFAULT now64(3)) ENGINE = ReplacingMergeTree(inserted_at) "
      "ORDER BY ({}) PARTITION BY project_id SETTINGS index_granularity = 8192",
      extra_columns, order_by);
}

// A vadr2.metrics as the current schema makes it, with one column definition replaced (or left
// out when the definition is empty).
std::string current_table_with(std::string_view column, std::string_view definition,
                               bool with_index = true) {
  std::string columns;
  const std::pair<std::string_view, std::string_view> all[] = {
      {"project_id", "LowCardinality(String)"},
      {"run_id", "LowCardinality(String)"},
      {"metric_name", "LowCardinality(String)"},
      {"tag", "LowCardinality(String) DEFAULT ''"},
      {"step", "Int64"},
      {"timestamp_ms", "Int64 DEFAULT 0"},
      {"value", "Nullable(Float32)"},
      {"cdn_key", "Nullable(String)"},
      {"text_data", "Nullable(String)"},
      {"inserted_at", "DateTime64(3) DEFAULT now64(3)"}};
  for (const auto& [name, type] : all) {
    // Both conditions are needed. With ("", "") the definition is empty but no name matches, so
    // all ten columns stay; with ("value", "") just value is dropped.
    if (name == column && definition.empty()) continue;
    columns += fmt::format("{} {}, ", name, name == column ? definition : type);
  }
  // Each column adds ", " after itself. Before the INDEX clause that comma is wanted; without the
  // index the last two characters are cut, since a trailing comma would otherwise stand before the
  // closing parenthesis.
  return fmt::format(
      "CREATE TABLE vadr2.metrics ({}{}) ENGINE = ReplacingMergeTree(inserted_at) ORDER BY "
      "(project_id, run_id, metric_name, tag, step) PARTITION BY project_id SETTINGS "
      "index_granularity = 8192",
      with_index ? columns : columns.substr(0, columns.size() - 2),
      with_index ? "INDEX idx_inserted_at inserted_at TYPE minmax GRANULARITY 1" : "");
}

struct LegacyPoint {
  std::string run_id;
  std::string tag;
  int64_t step;
  std::optional<float> value;
  int64_t inserted_ms;
  // RowBinary carries no column names, so the reads must follow the SELECT in points() in order
  // and type. The value is read as Nullable(Float32), a null marker and then four bytes, which
  // fits the table after set-up but not the Float64 column of legacy_table().
  static nolt::Result<LegacyPoint> decode(RowBinaryReader& r) {
    LegacyPoint p;
    p.run_id = NOLT_TRY(r.string());
    p.tag = NOLT_TRY(r.string());
    p.step = NOLT_TRY(r.int64());
    p.value = NOLT_TRY(r.nullable_float32());
    p.inserted_ms = NOLT_TRY(r.int64());
    return p;
  }
};

// The tests follow one pattern: build an earlier state with exec(), call ensure(), then read the
// outcome back through these helpers from the system tables or the data itself.
class ClickHouseSchemaTest : public testing::StandinTest {
 protected:
  // Hands the result back instead of asserting on it, so the same call serves the tests that
  // expect a refusal.
  nolt::Result<void> ensure() { return run(ensure_clickhouse_schema(client())); }

  std::vector<std::string> strings(std::string sql) {
    std::vector<std::string> out;
    for (auto& row : select<SingleString>(std::move(sql))) out.push_back(std::move(row.val));
    return out;
  }
  // FINAL merges row versions while reading, so this shows which version wins but not how many
  // rows are stored; counting those takes a query without FINAL. ORDER BY makes it possible to
  // check the points by index.
  std::vector<LegacyPoint> points() {
    return select<LegacyPoint>(
        "SELECT run_id, tag, step, value, toUnixTimestamp64Milli(inserted_at) FROM vadr2.metrics "
        "FINAL ORDER BY run_id, tag, step");
  }
  std::string sorting_key() {
    auto keys = strings(
        "SELECT sorting_key AS val FROM system.tables WHERE database = 'vadr2' AND name = "
        "'metrics'");
    // An empty string means that vadr2.metrics does not exist.
    return keys.empty() ? "" : keys.front();
  }
  // Filters by target and level so that tests can compare the whole list: log events from
  // elsewhere, or beyond info in the level order, do not count.
  static std::vector<std::string> messages(const nolt::log::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
      if (e.target == "nolt_server::clickhouse" && e.level <= nolt::log::Level::info)
        out.push_back(e.message);
    }
    return out;
  }
};

TEST_F(ClickHouseSchemaTest, EmptyServerGetsEveryObjectAndASecondRunChangesNothing) {
  nolt::log::ScopedCapture capture;
  auto done = ensure();
  // The streamed part runs only when the assertion fails, so error() is not called on a successful
  // result.
  ASSERT_TRUE(done) << done.error().to_string();
  // ElementsAre demands exactly these names in this order, so a leftover or additional object
  // fails the test as well. The query sorts by name to make the order fixed.
  EXPECT_THAT(
      strings("SELECT name AS val FROM system.tables WHERE database = 'vadr2' ORDER BY name"),
      ElementsAre("metric_registry_outbox", "metric_registry_outbox_mv", "metrics",
                  "rich_metric_registry_outbox_mv", "rich_metrics"));
  EXPECT_THAT(strings("SELECT name AS val FROM system.data_skipping_indices WHERE database = "
                      "'vadr2' AND table = 'metrics'"),
              ElementsAre("idx_inserted_at"));
  EXPECT_TRUE(messages(capture).empty()) << "no index work, no migration on a fresh server";
  // This run meets everything the first one created, so each step of the set-up has to cope with
  // objects that already exist.
  done = ensure();
  EXPECT_TRUE(done) << done.error().to_string();
}

TEST_F(ClickHouseSchemaTest, TableWithoutTheIndexGetsItAdded) {
  exec("CREATE DATABASE vadr2");
  // The table has the current columns and key, which leaves the index as its one difference from
  // the current schema.
  exec(current_table_with("", "", false));
  // Proves the starting state. Without it the final check would also pass if the index had come
  // with the table.
  ASSERT_TRUE(
      strings("SELECT name AS val FROM system.data_skipping_indices WHERE database = 'vadr2'")
          .empty());
  auto done = ensure();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_THAT(strings("SELECT name AS val FROM system.data_skipping_indices WHERE database = "
                      "'vadr2' AND table = 'metrics'"),
              ElementsAre("idx_inserted_at"));
}

// Old parts only lose pruning until merges rewrite them: a failed materialization warns and the
// set-up goes on.
TEST_F(ClickHouseSchemaTest, FailedIndexMaterializationOnlyWarns) {
  exec("CREATE DATABASE vadr2");
  exec(current_table_with("", "", false));
  // The match text names the MATERIALIZE statement, not the one that adds the index, so the
  // definition can still go in while the work on existing parts fails.
  nlohmann::json fault = {{"match", "MATERIALIZE INDEX idx_inserted_at"},
                          {"action", "error"},
                          {"code", 241},
                          {"message", "Memory limit (total) exceeded"}};
  ASSERT_TRUE(standin_->control("POST", "faults", fault.dump()));
  nolt::log::ScopedCapture capture;
  auto done = ensure();
  ASSERT_TRUE(done) << done.error().to_string();
  std::vector<std::string> warnings;
  for (const auto& e : capture.events()) {
    if (e.level == nolt::log::Level::warn) warnings.push_back(e.message);
  }
  // Stops the test unless there is exactly one warning, because the next lines index into the
  // list.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("materializing idx_inserted_at failed"));
  EXPECT_THAT(warnings[0], HasSubstr("Memory limit (total) exceeded"));
  // The index stays defined even though building it for the old parts failed.
  EXPECT_THAT(strings("SELECT name AS val FROM system.data_skipping_indices WHERE database = "
                      "'vadr2' AND table = 'metrics'"),
              ElementsAre("idx_inserted_at"));
}

TEST_F(ClickHouseSchemaTest, LegacyUntaggedTableIsCopiedWithFinalAndSwappedIn) {
  exec("CREATE DATABASE vadr2");
  // This key has the legacy columns in the legacy order, the form that the set-up migrates.
  exec(legacy_table("", "project_id, run_id, metric_name, step"));
  // Two versions of one point and a second point; only the newer version may survive the copy.
  exec(
      "INSERT INTO vadr2.metrics (project_id, run_id, metric_name, step, value, inserted_at) "
      "VALUES ('p', 'r1', 'loss', 1, 0.5, fromUnixTimestamp64Milli(1000))");
  // A separate insert makes a separate part, so both versions of step 1 in r1 can still be stored
  // when the copy starts. inserted_at is the version column: 0.25 at 2000 beats 0.5 at 1000.
  exec(
      "INSERT INTO vadr2.metrics (project_id, run_id, metric_name, step, value, inserted_at) "
      "VALUES ('p', 'r1', 'loss', 1, 0.25, fromUnixTimestamp64Milli(2000)), "
      "('p', 'r2', 'loss', 7, 3, fromUnixTimestamp64Milli(1500))");
  nolt::log::ScopedCapture capture;
  auto done = ensure();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_THAT(messages(capture), ElementsAre(kMigrating, kMigrated));
  // ClickHouse reports the key with its own spacing, so it is normalized before the comparison.
  EXPECT_EQ(normalize_key_expression(sorting_key()), "project_id,run_id,metric_name,tag,step");
  auto got = points();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].run_id, "r1");
  EXPECT_EQ(got[0].tag, "");
  // 0.25 has an exact float form, so the change from Float64 to Float32 loses nothing and plain
  // equality works.
  EXPECT_EQ(got[0].value, 0.25f);
  // The original time has to come along. A row given the default now64(3) instead would lose its
  // age and could beat newer data later.
  EXPECT_EQ(got[0].inserted_ms, 2000);
  EXPECT_EQ(got[1].run_id, "r2");
  EXPECT_EQ(got[1].inserted_ms, 1500);
  // Without FINAL this counts stored rows. A copy that skipped the merge could leave three, one
  // for each inserted row.
  EXPECT_EQ(select<SingleU64>("SELECT count() AS val FROM vadr2.metrics").at(0).val, 2u)
      << "the copy read with FINAL";
  EXPECT_TRUE(strings("SELECT name AS val FROM system.tables WHERE database = 'vadr2' AND name "
                      "IN ('metrics_old', 'metrics_v2')")
                  .empty());
  // The migration runs once: the next start finds the current key.
  nolt::log::ScopedCapture again;
  // The new capture starts after the migration, so messages from the first run cannot appear in
  // it.
  ASSERT_TRUE(ensure());
  EXPECT_TRUE(messages(again).empty());
}

TEST_F(ClickHouseSchemaTest, LegacyTableWithTagColumnKeepsItsTags) {
  exec("CREATE DATABASE vadr2");
  // Here tag exists as a column but not in the key, and two key names are written in backticks,
  // which must not make the key look different.
  exec(legacy_table("tag LowCardinality(String) DEFAULT '',",
                    "`project_id`, `run_id`, metric_name, step"));
  // The two tags use different steps on purpose. The legacy key ignores tag, so at the same step
  // they would be two versions of one point and only one would survive.
  exec(
      "INSERT INTO vadr2.metrics (project_id, run_id, metric_name, tag, step, value, inserted_at) "
      "VALUES ('p', 'r', 'm', 'a', 1, 1, fromUnixTimestamp64Milli(1000)), "
      "('p', 'r', 'm', 'b', 2, 2, fromUnixTimestamp64Milli(1000))");
  auto done = ensure();
  ASSERT_TRUE(done) << done.error().to_string();
  auto got = points();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].tag, "a");
  EXPECT_EQ(got[1].tag, "b");
}

TEST_F(ClickHouseSchemaTest, UnsupportedSortingKeysAreRefusedAndLeftAlone) {
  // The first key already contains tag, but in another position. The second lacks metric_name, so
  // different metrics at one step would count as the same point. The arrays are read with the same
  // index and must stay in step.
  const char* keys[] = {"project_id, tag, run_id, metric_name, step", "project_id, run_id, step"};
  const char* normalized[] = {"project_id,tag,run_id,metric_name,step", "project_id,run_id,step"};
  for (int i = 0; i < 2; ++i) {
    // Each key needs a new database, since the refused table from the round before is still there.
    exec("DROP DATABASE IF EXISTS vadr2");
    exec("CREATE DATABASE vadr2");
    exec(legacy_table("tag LowCardinality(String) DEFAULT '',", keys[i]));
    auto done = ensure();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(),
              fmt::format("vadr2.metrics has unsupported sorting key \"{}\"; refusing the legacy "
                          "migration because it cannot preserve an already-tagged or otherwise "
                          "noncanonical table",
                          normalized[i]));
    // The old key is still in place, so the refusal came before the table was replaced.
    EXPECT_EQ(normalize_key_expression(sorting_key()), normalized[i]);
  }
}

TEST_F(ClickHouseSchemaTest, ValidationOfTheStoredTables) {
  struct Case {
    const char* what;
    std::string metrics;             // definition of vadr2.metrics
    std::string rich;                // definition of vadr2.rich_metrics, or empty
    // Messages run from the outermost context to the cause. Faults in vadr2.metrics carry a
    // leading context line, while the one in vadr2.rich_metrics stands alone.
    std::vector<std::string> chain;  // empty: set-up succeeds
  };
  // A wrong step type is refused, but a Float64 value column passes because the set-up converts it
  // before validating. The order matters: validation first would reject that table.
  const Case cases[] = {
      {"step Int32",
       current_table_with("step", "Int32"),
       "",
       {"vadr2.metrics schema validation failed after migrations",
        R"(vadr2.metrics column "step" must have type Int64, found Some("Int32"))"}},
      {"value missing",
       current_table_with("value", ""),
       "",
       {"vadr2.metrics schema validation failed after migrations",
        R"x(vadr2.metrics column "value" must have type Nullable(Float32), found None)x"}},
      {"tag default 'x'",
       current_table_with("tag", "LowCardinality(String) DEFAULT 'x'"),
       "",
       {"vadr2.metrics schema validation failed after migrations",
        R"(vadr2.metrics column "tag" must default to '', found "DEFAULT" "'x'")"}},
      {"value Float64 is made nullable first", current_table_with("value", "Float64"), "", {}},
      {"rich cdn_key nullable",
       current_table_with("", ""),
       "CREATE TABLE vadr2.rich_metrics (project_id LowCardinality(String), run_id "
       "LowCardinality(String), metric_name LowCardinality(String), tag LowCardinality(String) "
       "DEFAULT '', step Int64, timestamp_ms Int64 DEFAULT 0, cdn_key Nullable(String), "
       "mutation_version UInt64, inserted_at DateTime64(3) DEFAULT now64(3)) ENGINE = "
       "ReplacingMergeTree(mutation_version) ORDER BY (project_id, run_id, metric_name, tag, step) "
       "PARTITION BY project_id SETTINGS index_granularity = 8192",
       {R"x(vadr2.rich_metrics column "cdn_key" must have type String, found Some("Nullable(String)"))x"}},
  };
  for (const auto& c : cases) {
    exec("DROP DATABASE IF EXISTS vadr2");
    exec("CREATE DATABASE vadr2");
    exec(c.metrics);
    // With an empty definition the set-up creates vadr2.rich_metrics itself.
    if (!c.rich.empty()) exec(c.rich);
    auto done = ensure();
    if (c.chain.empty()) {
      EXPECT_TRUE(done) << c.what << ": " << done.error().to_string();
    } else {
      ASSERT_FALSE(done) << c.what;
      EXPECT_EQ(done.error().chain(), c.chain) << c.what;
      // A wrong column will be just as wrong on the next attempt, so this must not be classed as
      // an error worth retrying.
      EXPECT_FALSE(is_transient_clickhouse_error(done.error())) << c.what;
    }
  }
}

TEST_F(ClickHouseSchemaTest, ReservedProjectWithPointsInEitherTable) {
  ASSERT_TRUE(ensure());
  // Both tables exist but are empty at this point, and that has to pass.
  EXPECT_TRUE(run(check_reserved_project_points(client())));
  const std::string message =
      "project id \"trash\" is reserved for the Trash route but still has ClickHouse data; move "
      "that project to another id in both Postgres and ClickHouse before starting this server";
  exec(
      "INSERT INTO vadr2.rich_metrics (project_id, run_id, metric_name, step, cdn_key, "
      "mutation_version) VALUES ('trash', 'r', 'm', 1, 'k', 1)");
  auto refused = run(check_reserved_project_points(client()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), message);
  // Emptying this table first means that the second refusal can only come from vadr2.metrics. The
  // message is the same for both tables, so it would not tell them apart.
  exec("TRUNCATE TABLE vadr2.rich_metrics");
  EXPECT_TRUE(run(check_reserved_project_points(client())));
  exec(
      "INSERT INTO vadr2.metrics (project_id, run_id, metric_name, step, value) VALUES ('trash', "
      "'r', 'm', 1, 1)");
  refused = run(check_reserved_project_points(client()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), message);
}

TEST_F(ClickHouseSchemaTest, StoppedServerGivesATransientError) {
  // With nothing left to answer, the first request already fails. Unlike a schema mismatch, this
  // can pass by itself, so the error must stay recognizable as transient through whatever context
  // the set-up adds.
  standin_->stop();
  auto done = ensure();
  ASSERT_FALSE(done);
  EXPECT_TRUE(is_transient_clickhouse_error(done.error())) << done.error().to_string();
}

}  // namespace
}  // namespace nolt_server::clickhouse
