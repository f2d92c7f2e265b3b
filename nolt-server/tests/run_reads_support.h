// Shared by the run read tests: a fresh schema whose clock_timestamp() is frozen at kNow, query
// stores on it, and run rows written straight into PostgreSQL with every column a read looks at,
// times as SQL expressions (whole milliseconds via at_ms, or relative to now() via ago).
//
//   seed({.run_id = "r", .ordinal = 1, .deleted = at_ms(kNow - kDay)});
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "nolt-server/src/pg/schema.h"
#include "nolt-server/src/query/query_stores.h"
#include "nolt-server/tests/pg_support.h"

namespace nolt_server::testing {

// A time in whole epoch milliseconds, as TrashRuns writes deleted_at.
inline std::string at_ms(int64_t ms) {
  return fmt::format("to_timestamp({}::BIGINT / 1000.0)", ms);
}
// now() less a number of milliseconds (negative: in the future).
inline std::string ago(int64_t ms) {
  return fmt::format("now() - {} * INTERVAL '1 millisecond'", ms);
}

struct SeedRun {
  std::string project_id = "p";
  std::string run_id;
  int64_t ordinal = 1;
  std::string created = "now()";
  std::optional<std::string> main, system, ingested, terminated;
  std::optional<int32_t> exit_code;
  std::optional<std::string> deleted, purging;
  int64_t version = 0;
};

// Inserts the project first when it is missing.
inline std::string insert_run_sql(const SeedRun& r) {
  auto sql = [](const std::optional<std::string>& t) { return t.value_or("NULL"); };
  return fmt::format(
      "INSERT INTO projects (project_id) VALUES ('{0}') ON CONFLICT DO NOTHING;"
      "INSERT INTO runs (project_id, run_id, run_name, ordinal, version, created_at,"
      " last_main_metric_at, last_system_metric_at, last_ingested_at, terminated_at, exit_code,"
      " deleted_at, purging_at) VALUES ('{0}', '{1}', 'name of {1}', {2}, {3}, {4}, {5}, {6}, {7},"
      " {8}, {9}, {10}, {11})",
      r.project_id, r.run_id, r.ordinal, r.version, r.created, sql(r.main), sql(r.system),
      sql(r.ingested), sql(r.terminated),
      r.exit_code ? std::to_string(*r.exit_code) : std::string("NULL"), sql(r.deleted),
      sql(r.purging));
}

inline constexpr int64_t kNow = 1'700'000'000'000;  // the frozen clock_timestamp()
inline constexpr int64_t kDay = 86'400'000;
inline constexpr int64_t kWeek = 7 * kDay;

class RunReadsTest : public pg::testing::PgPoolTest {
 protected:
  void SetUp() override {
    PgPoolTest::SetUp();
    freeze_database_clock(kNow);
    auto schema = block_on(pg::ensure_postgres_schema(pool()));
    ASSERT_TRUE(schema) << schema.error();
    stores_ = query::QueryStores{lifecycle::new_lifecycle_locks(), shared_pool(), nullptr};
  }
  void seed(const SeedRun& r) { run(insert_run_sql(r)); }

  query::QueryStores stores_;
};

}  // namespace nolt_server::testing
