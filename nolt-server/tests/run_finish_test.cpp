// Run finish: the stored columns' rules (exit code replaced, termination kept or given or the
// database clock, ingest time only raised), the version bumps, and the runs with nothing to
// finish.
#include <gtest/gtest.h>

#include "nolt-server/src/pg/run_finish.h"
#include "nolt-server/src/pg/schema.h"
#include "nolt-server/tests/pg_support.h"

namespace nolt_server::pg {
namespace {

using nolt::testing::TextRows;
using testing::PgPoolTest;

// Finishes runs in a real Postgres schema and reads the rows back to see which columns and version
// counters moved. The fixture freezes the database clock at this value and seeds one project with
// a live, a trashed and a purging run. The first test applies a chain of finishes to the live run,
// each starting from what the one before stored. The second shows that a finish without a matching
// live run succeeds with an empty result and writes nothing.
constexpr int64_t kNow = 1'700'000'000'000;

class RunFinishTest : public PgPoolTest {
 protected:
  void SetUp() override {
    PgPoolTest::SetUp();
    freeze_database_clock(kNow);
    // A fatal failure here leaves SetUp before the seeding, and gtest then skips the test body.
    ASSERT_TRUE(block_on(ensure_postgres_schema(pool())));
    // The counters start far apart (5, 10, then 20, 30 and 40), so a bump on the wrong row shows
    // up in the comparison.
    run("INSERT INTO projects (project_id, version) VALUES ('p', 10);"
        "UPDATE global_seq SET version = 5;"
        "INSERT INTO runs (project_id, run_id, run_name, ordinal, version) VALUES"
        " ('p', 'r', 'the run', 1, 20),"
        " ('p', 'trashed', 'n', 2, 30),"
        " ('p', 'purging', 'n', 3, 40);"
        "UPDATE runs SET deleted_at = NOW() WHERE run_id IN ('trashed', 'purging');"
        "UPDATE runs SET purging_at = NOW() WHERE run_id = 'purging'");
  }
  // The outer result reports a failed call. The inner optional is empty when there was no run to
  // finish.
  nolt::Result<std::optional<FinishedRun>> finish(const std::string& project, const std::string& id,
                                                  int32_t exit_code,
                                                  std::optional<int64_t> last_ingested_at_ms,
                                                  std::optional<int64_t> terminated_at_ms) {
    return block_on(
        finish_run(pool(), RunKey{project, id}, exit_code, last_ingested_at_ms, terminated_at_ms));
  }
  // exit_code, terminated_at_ms, last_ingested_at_ms and version of run r.
  TextRows stored() {
    // Cells come back as text with SQL NULL as nullopt, and times as epoch milliseconds, so a row
    // compares directly with the expected table.
    return rows(
        "SELECT exit_code, (EXTRACT(EPOCH FROM terminated_at) * 1000)::BIGINT,"
        " (EXTRACT(EPOCH FROM last_ingested_at) * 1000)::BIGINT, version FROM runs"
        " WHERE run_id = 'r'");
  }
  // Gives "5/10/20,30,40" right after SetUp. The projects subquery is scalar, so a second project
  // row would make the query fail.
  std::string versions() {
    return value(
        "SELECT (SELECT version FROM global_seq) || '/' || (SELECT version FROM projects) || '/' ||"
        " (SELECT string_agg(version::TEXT, ',' ORDER BY ordinal) FROM runs)");
  }
};

TEST_F(RunFinishTest, StoredColumnsFollowTheirRules) {
  // Order matters, as the rows are cumulative. Step four offers kNow - 500 against the stored kNow
  // - 100 and changes nothing, while step five offers kNow + 7 and wins. The last step moves the
  // termination back by a day, so a given termination time replaces the stored one even when it is
  // earlier.
  struct Step {
    const char* what;
    int32_t exit_code;
    std::optional<int64_t> last_ingested_at_ms;
    std::optional<int64_t> terminated_at_ms;
    int64_t clock_ms;   // the database clock during the call
    TextRows expected;  // exit_code, terminated_at_ms, last_ingested_at_ms, version
  } steps[] = {
      {"first termination, no times: the database clock",
       0,
       {},
       {},
       kNow,
       {{"0", std::to_string(kNow), std::nullopt, "21"}}},
      {"again with another code: termination kept",
       -9,
       {},
       {},
       kNow + 5000,
       {{"-9", std::to_string(kNow), std::nullopt, "22"}}},
      {"an ingest time onto nothing stored",
       -9,
       kNow - 100,
       {},
       kNow,
       {{"-9", std::to_string(kNow), std::to_string(kNow - 100), "23"}}},
      {"an older ingest time leaves the stored one",
       1,
       kNow - 500,
       {},
       kNow,
       {{"1", std::to_string(kNow), std::to_string(kNow - 100), "24"}}},
      {"a newer ingest time replaces it",
       1,
       kNow + 7,
       {},
       kNow,
       {{"1", std::to_string(kNow), std::to_string(kNow + 7), "25"}}},
      {"a given termination replaces an earlier one",
       2,
       {},
       kNow - 86'400'000,
       kNow,
       {{"2", std::to_string(kNow - 86'400'000), std::to_string(kNow + 7), "26"}}},
  };
  int64_t project_version = 10;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Only the second step moves the clock. With the clock at kNow + 5000 and kNow still stored,
    // the termination was kept and not stamped again.
    set_database_clock(s.clock_ms);
    auto r = finish("p", "r", s.exit_code, s.last_ingested_at_ms, s.terminated_at_ms);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->run_name, "the run");
    // The version column of the expected row doubles as the returned run version, 21 after the
    // first step.
    EXPECT_EQ((*r)->run_version, std::stoll(*s.expected[0][3]));
    // Each finish bumps the project once, from 11 in the first step to 16 in the last. gtest
    // evaluates the argument once, so the increment is not repeated.
    EXPECT_EQ((*r)->project_version, ++project_version);
    EXPECT_EQ(stored(), s.expected);
  }
  EXPECT_EQ(value("SELECT version FROM global_seq"), "5");  // never touched
}

TEST_F(RunFinishTest, NothingToFinishChangesNothing) {
  const std::string before = versions();
  // Full rows are kept as well, since a write that forgot to bump a version would not show in the
  // counters.
  const auto columns = rows("SELECT * FROM runs ORDER BY ordinal");
  struct Case {
    const char* project;
    const char* run_id;
  } cases[] = {
      {"p", "trashed"},
      {"p", "purging"},
      {"p", "missing"},
      {"no-such-project", "r"},
  };
  // The last case uses a run id that does exist, so the project has to match too.
  for (const auto& c : cases) {
    // An exit code and both times are given, so a stray update would leave a visible trace.
    auto r = finish(c.project, c.run_id, 1, kNow, kNow);
    ASSERT_TRUE(r) << c.run_id << ": " << r.error();
    EXPECT_FALSE(*r) << c.run_id;
    EXPECT_EQ(versions(), before) << c.run_id;
  }
  EXPECT_EQ(rows("SELECT * FROM runs ORDER BY ordinal"), columns);
  EXPECT_EQ(pool().stats().idle, pool().stats().open);  // every transaction was ended
}

}  // namespace
}  // namespace nolt_server::pg
