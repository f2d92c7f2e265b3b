// register_run_metrics on a fresh database: type checks, the join with runs and the rising types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nolt-server/src/pg/schema.h"
#include "nolt-server/src/registry/run_metrics_registry.h"
#include "nolt-server/tests/pg_support.h"

namespace nolt_server {
namespace {

using ::testing::ElementsAre;

// Registers batches of metric types against real tables and checks the stored type and the list of
// runs reported as changed. The fixture creates the runs r and r2, because entries count only for
// runs that exist. Together the tests fix the order CDN, NUMERIC, TEXT_STREAM, in which a stored
// type may move up but not down.
class RunMetricsRegistryTest : public pg::testing::PgPoolTest {
 protected:
  void SetUp() override {
    PgPoolTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // code below would go on with a broken setup.
    if (HasFatalFailure()) return;
    auto schema = block_on(pg::ensure_postgres_schema(pool()));
    ASSERT_TRUE(schema) << schema.error();
    run("INSERT INTO projects (project_id) VALUES ('p')");
    run("INSERT INTO runs (project_id, run_id, run_name, ordinal) VALUES ('p', 'r', 'r', 1), "
        "('p', 'r2', 'r2', 2)");
  }
};

TEST_F(RunMetricsRegistryTest, RefusesUnknownTypesAndReportsChangedRuns) {
  registry::RunMetricEntries bad;
  // A valid entry precedes the bad one, so the empty table below shows that the whole batch is
  // refused. Type names are case-sensitive.
  bad.add("p", "r", "m", "NUMERIC");
  bad.add("p", "r", "n", "numeric");
  auto refused = block_on(register_run_metrics(pool(), bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid metric registry type numeric");
  EXPECT_EQ(value("SELECT count(*) FROM run_metrics"), "0");

  registry::RunMetricEntries good;
  // r2 is added first, yet r comes first in the result, and r is listed once although two of its
  // metrics are new. The run ghost does not exist and is dropped without an error.
  good.add("p", "r2", "m", "CDN");
  good.add("p", "r", "m", "NUMERIC");
  good.add("p", "r", "n", "TEXT_STREAM");
  good.add("p", "ghost", "m", "NUMERIC");
  auto changed = block_on(register_run_metrics(pool(), good));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_THAT(*changed, ElementsAre("r", "r2"));
  changed = block_on(register_run_metrics(pool(), good));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(changed->empty()) << "nothing rises the second time";
  // An empty batch is a success with no changed runs.
  auto none = block_on(register_run_metrics(pool(), registry::RunMetricEntries{}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RunMetricsRegistryTest, TypesRiseAndNeverFall) {
  // One metric for each direction: a rises from NUMERIC, b is offered a lower type and stays, c
  // rises from CDN.
  run("INSERT INTO run_metrics (project_id, run_id, metric_name, metric_type) VALUES "
      "('p', 'r', 'a', 'NUMERIC'), ('p', 'r', 'b', 'TEXT_STREAM'), ('p', 'r', 'c', 'CDN')");
  registry::RunMetricEntries entries;
  entries.add("p", "r", "a", "TEXT_STREAM");
  entries.add("p", "r", "b", "CDN");
  entries.add("p", "r", "c", "NUMERIC");
  auto changed = block_on(register_run_metrics(pool(), entries));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_THAT(*changed, ElementsAre("r"));
  EXPECT_EQ(value("SELECT string_agg(metric_name || '=' || metric_type, ',' ORDER BY metric_name) "
                  "FROM run_metrics"),
            "a=TEXT_STREAM,b=TEXT_STREAM,c=NUMERIC");
}

TEST_F(RunMetricsRegistryTest, ValuesThatLookLikeArraySyntaxStayData) {
  // The comma, quote, braces, backslash and the word NULL all have a meaning inside a Postgres
  // array literal, so a badly quoted value would split, fail or turn into a null.
  run("INSERT INTO runs (project_id, run_id, run_name, ordinal) VALUES ('p', 'r,\"{}\\ NULL', 'x', "
      "3)");
  registry::RunMetricEntries entries;
  entries.add("p", "r,\"{}\\ NULL", "NULL", "NUMERIC");
  entries.add("p", "r,\"{}\\ NULL", "", "CDN");
  auto changed = block_on(register_run_metrics(pool(), entries));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_THAT(*changed, ElementsAre("r,\"{}\\ NULL"));
  // quote_literal makes each name visible. A real null would be skipped by string_agg, so 'NULL'
  // in quotes proves that the word was stored as text.
  EXPECT_EQ(value("SELECT string_agg(quote_literal(metric_name), ',' ORDER BY metric_name) FROM "
                  "run_metrics"),
            "'','NULL'");
}

}  // namespace
}  // namespace nolt_server
