// The run status class and the record state as one table of rows and clocks, and what RunInfo
// and RunRecord carry of a row.
#include "nolt-server/src/query/run_status.h"

#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace nolt_server::query {
namespace {

constexpr int64_t N = 1'700'000'000'000;  // the database clock of most rows
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The two ends of the range make a plain subtraction of clock and stored time overflow, which the
// table uses to test the age calculation.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kWeek = 604800000;
using O = std::optional<int64_t>;

// One stored row, the clock it is judged by and the expected answers. The expected codes are plain
// integers, so a renumbered enum would fail the table instead of changing along with it.
struct Case {
  const char* name;
  int64_t created;
  O main, system;
  std::optional<int32_t> exit_code;
  O terminated, deleted, purging;
  int64_t now;
  int status;  // RunStatusClass code
  int state;   // RunRecordState code
  // Empty means that the record must not carry the field at all, which is so for each row without
  // a deletion time.
  O purge_at;
};

// An exit code decides first: 0 gives 6 and any other value 5, however old the metrics are.
// Otherwise ages decide. A missing system time falls back to the main time and then to created; a
// missing main time falls back to created. A system age from 600000 ms gives 4, and from 10000 ms
// gives 3. Below that, an old main time gives 2, so main 12000 ms with system 3000 ms is 2, and
// main 12000 ms alone is 3.
const Case kCases[] = {
    // name                      created     main       system     exit  term  deleted  purging now
    // status state purge_at
    {"no metrics, created 5 s ago", N - 5000, {}, {}, {}, {}, {}, {}, N, 1, 1, {}},
    {"no metrics, created 20 min ago", N - 1200000, {}, {}, {}, {}, {}, {}, N, 4, 1, {}},
    {"both 3 s old", N - 60000, N - 3000, N - 3000, {}, {}, {}, {}, N, 1, 1, {}},
    {"main 12 s old, system 3 s", N - 60000, N - 12000, N - 3000, {}, {}, {}, {}, N, 2, 1, {}},
    {"system 9999 ms old", N - 60000, N - 9999, N - 9999, {}, {}, {}, {}, N, 1, 1, {}},
    {"system exactly 10000 ms old", N - 60000, N - 10000, N - 10000, {}, {}, {}, {}, N, 3, 1, {}},
    {"system 599999 ms old", N - 900000, N - 599999, N - 599999, {}, {}, {}, {}, N, 3, 1, {}},
    {"system exactly 600000 ms old",
     N - 900000,
     N - 600000,
     N - 600000,
     {},
     {},
     {},
     {},
     N,
     4,
     1,
     {}},
    {"main only, young: it is the system time too",
     N - 900000,
     N - 3000,
     {},
     {},
     {},
     {},
     {},
     N,
     1,
     1,
     {}},
    {"main only, 12 s: unresponsive, not stuck",
     N - 900000,
     N - 12000,
     {},
     {},
     {},
     {},
     {},
     N,
     3,
     1,
     {}},
    {"system only: main falls back to created",
     N - 20000,
     {},
     N - 1000,
     {},
     {},
     {},
     {},
     N,
     2,
     1,
     {}},
    {"created in the future", N + 100000, {}, {}, {}, {}, {}, {}, N, 1, 1, {}},
    {"system in the future, main old",
     N - 900000,
     N - 60000,
     N + 5000,
     {},
     {},
     {},
     {},
     N,
     2,
     1,
     {}},
    {"created at the smallest time", kMin, {}, {}, {}, {}, {}, {}, N, 4, 1, {}},
    {"created at the largest time, clock at the smallest",
     kMax,
     {},
     {},
     {},
     {},
     {},
     {},
     kMin,
     1,
     1,
     {}},
    {"exit 0 while reporting", N - 60000, N - 1000, N - 1000, 0, {}, {}, {}, N, 6, 1, {}},
    {"exit 0 long ago", N - 9000000, N - 9000000, {}, 0, N - 9000000, {}, {}, N, 6, 1, {}},
    {"exit 137", N - 60000, N - 1000, N - 1000, 137, {}, {}, {}, N, 5, 1, {}},
    {"exit -1", N - 60000, {}, {}, -1, {}, {}, {}, N, 5, 1, {}},
    {"terminated without exit code: classed by age",
     N - 900000,
     N - 700000,
     {},
     {},
     N - 1000,
     {},
     {},
     N,
     4,
     1,
     {}},
    {"trashed 6 days ago",
     N - 900000,
     {},
     {},
     0,
     {},
     N - 6 * 86400000LL,
     {},
     N,
     6,
     2,
     N - 6 * 86400000LL + kWeek},
    {"trashed 1 ms before the deadline",
     N - 900000,
     {},
     {},
     {},
     {},
     N - kWeek + 1,
     {},
     N,
     4,
     2,
     N + 1},
    {"deleted exactly at the deadline", N - 900000, {}, {}, {}, {}, N - kWeek, {}, N, 4, 3, N},
    {"trashed 8 days ago",
     N - 900000,
     {},
     {},
     {},
     {},
     N - 8 * 86400000LL,
     {},
     N,
     4,
     3,
     N - 8 * 86400000LL + kWeek},
    {"purging before the deadline",
     N - 900000,
     {},
     {},
     {},
     {},
     N - 1000,
     N - 500,
     N,
     4,
     4,
     N - 1000 + kWeek},
    {"deleted near the largest time: no overflow",
     N - 900000,
     {},
     {},
     {},
     {},
     kMax - 5,
     {},
     N,
     4,
     2,
     kMax},
    {"deleted near the largest time, clock at it",
     N - 900000,
     {},
     {},
     {},
     {},
     kMax - 5,
     {},
     kMax,
     4,
     3,
     kMax},
};

TEST(RunStatus, ClassStateAndPurgeDeadlineTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    pg::TrashedRunRow row;
    row.run.project_id = "p";
    row.run.run_id = "r";
    row.run.created_at_ms = c.created;
    row.run.last_main_metric_at_ms = c.main;
    row.run.last_system_metric_at_ms = c.system;
    row.run.exit_code = c.exit_code;
    row.run.terminated_at_ms = c.terminated;
    row.deleted_at_ms = c.deleted;
    row.purging_at_ms = c.purging;

    // Times ahead of the clock count as young, so a run created at N + 100000 is class 1. The
    // extreme rows hold only if the age does not wrap: created at kMin must come out very old (4),
    // and created at kMax with the clock at kMin must come out young (1).
    EXPECT_EQ(run_status_class(row.run, c.now), c.status);
    // purging_at gives 4 before any deadline is considered. Otherwise a deletion time gives 3 once
    // the clock reaches deletion plus a week, and 2 before: deleted at N - kWeek has the deadline
    // N and is 3, one millisecond later is still 2. A deadline capped at kMax is reached only by a
    // clock at kMax.
    EXPECT_EQ(run_record_state(row, c.now), c.state);
    nolt::RunRecord record;
    // The record is filled from the same row and clock, so the checks below would catch it
    // disagreeing with the two functions called directly.
    fill_run_record(pg::TrashedRunRow(row), c.now, record);
    EXPECT_EQ(record.run().status(), c.status);
    EXPECT_EQ(record.state(), c.state);
    // Turns an unset field into an empty optional, since the getter alone would give 0 for it.
    EXPECT_EQ(record.has_purge_at_ms() ? O(record.purge_at_ms()) : O(), c.purge_at);
    EXPECT_EQ(record.has_deleted_at_ms() ? O(record.deleted_at_ms()) : O(), c.deleted);
  }
}

TEST(RunStatus, RunInfoCarriesOnlyWhatTheRowHas) {
  // Both metric times are under a second old and there is no exit code, so the class is RUNNING
  // until the exit code is set further down.
  pg::RunRow row{.project_id = "p",
                 .run_id = "r",
                 .run_name = "name",
                 .ordinal = 7,
                 .created_at_ms = N - 1000,
                 .last_main_metric_at_ms = N - 500,
                 .last_system_metric_at_ms = N - 400,
                 .last_ingested_at_ms = {},
                 .terminated_at_ms = {},
                 .exit_code = {}};
  nolt::RunInfo bare;
  // Hands over a temporary copy, because row is changed and used again below.
  fill_run_info(pg::RunRow(row), N, bare);
  EXPECT_EQ(bare.project_id(), "p");
  EXPECT_EQ(bare.run_id(), "r");
  EXPECT_EQ(bare.run_name(), "name");
  EXPECT_EQ(bare.ordinal(), 7u);
  EXPECT_EQ(bare.created_at_ms(), N - 1000);
  EXPECT_EQ(bare.status(), nolt::RUN_STATUS_CLASS_RUNNING);
  EXPECT_FALSE(bare.has_last_ingested_at_ms());
  EXPECT_FALSE(bare.has_terminated_at_ms());

  row.last_ingested_at_ms = 0;  // present, even at the epoch
  row.terminated_at_ms = N - 10;
  row.exit_code = 3;
  nolt::RunInfo full;
  fill_run_info(pg::RunRow(row), N, full);
  ASSERT_TRUE(full.has_last_ingested_at_ms());
  // A stored time of 0 must be sent as present; a test for a nonzero value in place of one for
  // presence would drop it.
  EXPECT_EQ(full.last_ingested_at_ms(), 0);
  EXPECT_EQ(full.terminated_at_ms(), N - 10);
  // The metrics are as recent as before, but exit code 3 outranks them and changes RUNNING to
  // CRASHED.
  EXPECT_EQ(full.status(), nolt::RUN_STATUS_CLASS_CRASHED);

  nolt::RunRecord active;
  // The row has ended and crashed, yet its record is ACTIVE: the state depends on the deletion and
  // purging times alone, both empty here, and without a deletion time there is no purge deadline
  // to send.
  fill_run_record(pg::TrashedRunRow{row, {}, {}}, N, active);
  EXPECT_EQ(active.state(), nolt::RUN_RECORD_STATE_ACTIVE);
  EXPECT_FALSE(active.has_deleted_at_ms());
  EXPECT_FALSE(active.has_purge_at_ms());
}

}  // namespace
}  // namespace nolt_server::query
