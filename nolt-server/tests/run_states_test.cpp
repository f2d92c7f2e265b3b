// Run rows and run states: the classification of every lifecycle position (at the exact
// retention boundary, against the database clock), the batch lookup and its first-unwritable
// walk, the saturating purge deadline and the epoch-millisecond conversion of stored times.
#include <gtest/gtest.h>

#include "common/core/error.h"
#include "nolt-server/src/pg/run_rows.h"
#include "nolt-server/src/pg/schema.h"
#include "nolt-server/tests/pg_support.h"

namespace nolt_server::pg {
namespace {

using nolt::Result;
using testing::PgPoolTest;

constexpr int64_t kNow = 1'700'000'000'000;  // the frozen database clock

// Starts each test with a new schema that holds only project "p" and with the database clock
// frozen at kNow. Tests place rows and tombstones separately, then ask for states through lookup()
// or find_first_unwritable_run, so that every age is exact to the millisecond.
class RunStatesTest : public PgPoolTest {
 protected:
  void SetUp() override {
    PgPoolTest::SetUp();
    freeze_database_clock(kNow);
    auto schema = block_on(ensure_postgres_schema(pool()));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // half-built schema.
    ASSERT_TRUE(schema) << schema.error();
    run("INSERT INTO projects (project_id) VALUES ('p')");
  }
  // A run row with its trash columns given in milliseconds (or NULL).
  void add_run(const std::string& run_id, std::optional<int64_t> deleted_at_ms,
               std::optional<int64_t> purging_at_ms) {
    insert_run_row("p", run_id, deleted_at_ms, purging_at_ms);
  }
  // Writes to purged_runs only and leaves any run row alone, so a test can have a tombstone with
  // or without its run.
  void add_tombstone(const std::string& run_id) {
    run(fmt::format("INSERT INTO purged_runs (project_id, run_id) VALUES ('p', '{}')", run_id));
  }
  // Takes the keys by value, so they live in this frame until block_on has returned.
  Result<RunStates> lookup(std::vector<RunKey> keys) {
    return block_on(lookup_run_states(pool(), keys));
  }
};

TEST_F(RunStatesTest, EveryLifecyclePositionIsClassified) {
  const int64_t day = 86'400'000;
  // row and tombstone are separate flags, which allows all four combinations. A row always wins: a
  // run with a stale tombstone is still Active or Trashed, and the tombstone counts only when the
  // row is gone. purging_at in turn wins over age, even when deleted_at is NULL.
  struct Case {
    const char* run_id;
    bool row;
    std::optional<int64_t> deleted_at_ms;
    std::optional<int64_t> purging_at_ms;
    bool tombstone;
    RunTrashState expected;
  } cases[] = {
      {"active", true, {}, {}, false, RunTrashState::Active},
      {"trashed-7d-minus-1ms",
       true,
       kNow - TRASH_RETENTION_MS + 1,
       {},
       false,
       RunTrashState::Trashed},
      {"trashed-exactly-7d", true, kNow - TRASH_RETENTION_MS, {}, false, RunTrashState::Expired},
      {"trashed-8d", true, kNow - 8 * day, {}, false, RunTrashState::Expired},
      {"trashed-and-purging", true, kNow - 1, kNow, false, RunTrashState::Purging},
      {"old-and-purging", true, kNow - 30 * day, kNow, false, RunTrashState::Purging},
      {"purging-not-trashed", true, {}, kNow, false, RunTrashState::Purging},
      {"active-with-stale-tombstone", true, {}, {}, true, RunTrashState::Active},
      {"trashed-with-stale-tombstone", true, kNow - day, {}, true, RunTrashState::Trashed},
      {"purged", false, {}, {}, true, RunTrashState::Purged},
      {"missing", false, {}, {}, false, RunTrashState::Missing},
  };
  // All positions are stored first and looked up in one batch, so a state given to the wrong key
  // would show up.
  std::vector<RunKey> keys;
  for (const auto& c : cases) {
    if (c.row) add_run(c.run_id, c.deleted_at_ms, c.purging_at_ms);
    if (c.tombstone) add_tombstone(c.run_id);
    keys.push_back(RunKey{"p", c.run_id});
  }
  keys.push_back(RunKey{"other-project", "active"});  // same run id, another project
  auto states = lookup(keys);
  ASSERT_TRUE(states) << states.error();
  // Missing runs get an entry too, so the map is as large as the list of distinct keys and at()
  // does not throw below.
  EXPECT_EQ(states->size(), keys.size());
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(states->at(RunKey{"p", c.run_id})), to_string(c.expected)) << c.run_id;
  }
  EXPECT_EQ(states->at(RunKey{"other-project", "active"}), RunTrashState::Missing);

  // The database clock decides: one millisecond later the first trashed run has expired too.
  set_database_clock(kNow + 1);
  // No row has changed. The run was deleted at kNow - TRASH_RETENTION_MS + 1, so its deadline is
  // kNow + 1, and a clock equal to the deadline already means Expired.
  auto later = lookup({RunKey{"p", "trashed-7d-minus-1ms"}});
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->at(RunKey{"p", "trashed-7d-minus-1ms"}), RunTrashState::Expired);
}

TEST_F(RunStatesTest, RepeatedKeysAndLargeBatchesAreOneLookup) {
  add_run("a", {}, {});
  // The result is keyed by run, so the repeated key must fold into one entry without an error.
  auto twice = lookup({RunKey{"p", "a"}, RunKey{"p", "a"}});
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(twice->size(), 1u);
  EXPECT_EQ(twice->at(RunKey{"p", "a"}), RunTrashState::Active);

  std::vector<RunKey> many;
  // r0 to r999 have no rows; with the stored "a" that makes 1001 distinct keys and as many
  // entries.
  for (int i = 0; i < 1000; ++i) many.push_back(RunKey{"p", "r" + std::to_string(i)});
  many.push_back(RunKey{"p", "a"});
  auto all = lookup(many);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 1001u);
  EXPECT_EQ(all->at(RunKey{"p", "r999"}), RunTrashState::Missing);
  EXPECT_EQ(all->at(RunKey{"p", "a"}), RunTrashState::Active);
}

TEST_F(RunStatesTest, KeysWithNulBytesAreMissingWithoutBeingSent) {
  add_run("a", {}, {});
  // PostgreSQL text cannot hold a NUL byte. Cut at the NUL, nul_project with run "a" would become
  // the stored run p/a, and nul_run would too, so a truncating lookup would wrongly answer Active
  // for both.
  const RunKey nul_run{"p", std::string("a\0b", 3)}, nul_project{std::string("p\0", 2), "a"};
  auto mixed = lookup({nul_run, RunKey{"p", "a"}, nul_project});
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(mixed->at(nul_run), RunTrashState::Missing);
  EXPECT_EQ(mixed->at(nul_project), RunTrashState::Missing);
  EXPECT_EQ(mixed->at(RunKey{"p", "a"}), RunTrashState::Active);
  // Only unsendable keys: answered without the database.
  pool().close();
  auto alone = lookup({nul_run});
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ(alone->at(nul_run), RunTrashState::Missing);
}

TEST_F(RunStatesTest, FirstUnwritableRunIsFoundInCallerOrder) {
  add_run("a", {}, {});
  add_run("b", kNow - 1000, {});
  add_run("d", {}, {});
  // "b" is trashed and "c" has no row, so both are unwritable, and whichever the caller lists
  // first must be reported. With a, c, b that is "c", although "b" is the one that has a row. Only
  // active runs, as in a, d, give no result.
  struct Case {
    std::vector<std::string> run_ids;
    std::optional<std::pair<std::string, RunTrashState>> expected;
  } cases[] = {
      {{"a", "b", "c"}, std::pair{std::string("b"), RunTrashState::Trashed}},
      {{"a", "c", "b"}, std::pair{std::string("c"), RunTrashState::Missing}},
      {{"a", "d"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<RunKey> keys;
    for (const auto& id : c.run_ids) keys.push_back(RunKey{"p", id});
    auto first = block_on(find_first_unwritable_run(pool(), keys));
    // Two layers are checked in turn: the Result says whether the lookup worked, and the optional
    // inside it says whether an unwritable run was found.
    ASSERT_TRUE(first) << first.error();
    if (!c.expected) {
      EXPECT_FALSE(*first);
      continue;
    }
    ASSERT_TRUE(*first);
    EXPECT_EQ((*first)->first, (RunKey{"p", c.expected->first}));
    EXPECT_EQ((*first)->second, c.expected->second);
  }
  // An empty list never reaches the database: a closed pool does not matter.
  pool().close();
  auto none = block_on(find_first_unwritable_run(pool(), {}));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  // With a key to look up the database is needed, so the same closed pool now gives an error and
  // not an empty result.
  auto failed = block_on(find_first_unwritable_run(pool(), std::vector{RunKey{"p", "a"}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), nolt::ErrorKind::pool_closed);
}

// The deadline is the deletion time plus 604800000 ms, capped at INT64_MAX. INT64_MAX - 604800000
// lands exactly on the cap, one more would overflow and is held there, and one less gives
// INT64_MAX - 1. The smallest input needs no cap, since adding only moves it up.
TEST(PurgeDeadline, SaturatesInsteadOfOverflowing) {
  struct Case {
    int64_t deleted_at_ms;
    int64_t deadline;
  } cases[] = {
      {0, 604800000},
      {-604800000, 0},
      {INT64_MAX, INT64_MAX},
      {INT64_MAX - 604800000 + 1, INT64_MAX},
      {INT64_MAX - 604800000, INT64_MAX},
      {INT64_MAX - 604800001, INT64_MAX - 1},
      {INT64_MIN, INT64_MIN + 604800000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(purge_deadline_ms(c.deleted_at_ms), c.deadline) << c.deleted_at_ms;
  }
}

TEST_F(RunStatesTest, StoredTimesReadAsRoundedEpochMilliseconds) {
  // The fractions test rounding on both sides of the epoch: 1.5 ms reads as 2 and -1.5 ms as -2,
  // where truncation would give 1 and -1, while 1000.4 ms reads as 1000.
  run("INSERT INTO runs (project_id, run_id, run_name, ordinal, created_at, last_main_metric_at,"
      " terminated_at, exit_code, deleted_at) VALUES ('p', 'r', 'name', 1,"
      " '1970-01-01 00:00:00.0015+00', '1969-12-31 23:59:59.9985+00',"
      " '2023-11-14 22:13:20.123+00', -3, '1970-01-01 00:00:01.0004+00')");
  auto rows = block_on(pool().query(kTrashedRunProjection + " WHERE run_id = $1", Params::of("r")));
  ASSERT_TRUE(rows) << rows.error();
  auto row = read_trashed_run_row((*rows)[0]);
  ASSERT_TRUE(row) << row.error();
  // Filled by position: after ordinal 1 come the created time 2 and main metric time -2, then the
  // system metric and ingest times, which the insert left NULL and which must stay empty and not
  // become 0.
  RunRow expected{"p", "r", "name", 1, 2, -2, std::nullopt, std::nullopt, 1'700'000'000'123, -3};
  EXPECT_EQ(row->run, expected);
  EXPECT_EQ(row->deleted_at_ms, 1000);
  EXPECT_EQ(row->purging_at_ms, std::nullopt);

  // The same row read through the other query must decode to an equal RunRow, so the two column
  // lists cannot drift apart unseen.
  auto plain = block_on(pool().query(kSelectRunRow, Params::of("p", "r")));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(read_run_row((*plain)[0]).value(), expected);
  // A projection without a column the row type needs is a decode error.
  auto partial = block_on(pool().query("SELECT project_id, run_id FROM runs"));
  ASSERT_TRUE(partial) << partial.error();
  // The statement itself succeeded, so this error comes from decoding the row and not from the
  // database.
  auto missing = read_run_row((*partial)[0]);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), nolt::ErrorKind::invalid_data);
}

}  // namespace
}  // namespace nolt_server::pg
