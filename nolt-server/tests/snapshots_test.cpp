// Read-only snapshots: Trash pages in Trash order with ties and cursors, page boundaries, named
// runs, the single-run snapshot, the reaper backlog and the database clock.
#include <gtest/gtest.h>

#include "nolt-server/src/pg/schema.h"
#include "nolt-server/src/pg/snapshots.h"
#include "nolt-server/tests/pg_support.h"

namespace nolt_server::pg {
namespace {

using testing::PgPoolTest;

// The time the database clock is frozen at. Deletion times are written as offsets from it, which
// is why ages and deadlines can be compared exactly.
constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kDay = 86'400'000;

// Every test starts with projects a, b and c, no runs, and a global version of 9, a value that a
// snapshot leaving the field at zero could not match.
class SnapshotsTest : public PgPoolTest {
 protected:
  void SetUp() override {
    PgPoolTest::SetUp();
    freeze_database_clock(kNow);
    ASSERT_TRUE(block_on(ensure_postgres_schema(pool())));
    run("UPDATE global_seq SET version = 9;"
        "INSERT INTO projects (project_id) VALUES ('a'), ('b'), ('c')");
  }
  // Without a deletion time the run is active; with one it is in the Trash, and `purging` also
  // stamps purging_at. The ids are pasted into the SQL, so they must not contain a single quote.
  // Dividing by 1000.0 rather than 1000 keeps the milliseconds: kNow - 500 becomes 1699999999.5,
  // while integer division would give 1699999999 and tie it with a run deleted at kNow - 1000.
  void add_run(const std::string& project, int64_t ordinal, const std::string& run_id,
               std::optional<int64_t> deleted_at_ms, bool purging = false) {
    run(fmt::format(
        "INSERT INTO runs (project_id, run_id, run_name, ordinal, deleted_at, purging_at)"
        " VALUES ('{}', '{}', 'n', {}, {}, {})",
        project, run_id, ordinal,
        deleted_at_ms ? fmt::format("to_timestamp({}::BIGINT / 1000.0)", *deleted_at_ms) : "NULL",
        purging ? "NOW()" : "NULL"));
  }
  nolt::Result<TrashSnapshot> load(const TrashSnapshotRequest& request) {
    return block_on(load_trash_snapshot(pool(), request));
  }
  static std::vector<std::string> ids(const TrashSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& r : s.rows) out.push_back(r.run.run_id);
    return out;
  }
};

// The latest deletion comes first, so c1 leads and a3 ends the list. The three runs deleted at
// kNow - 1000 are ordered by project, then by descending ordinal: a2, a1, b1. A page size of 2
// puts both page cuts inside or right after that tie, where a cursor holding only a time would
// repeat or lose runs.
TEST_F(SnapshotsTest, PagesFollowTrashOrderAcrossTiesAndCursors) {
  add_run("a", 1, "a1", kNow - 1000);
  add_run("b", 1, "b1", kNow - 1000);
  add_run("a", 2, "a2", kNow - 1000);
  add_run("c", 1, "c1", kNow - 500);
  add_run("a", 3, "a3", kNow - 2000);
  add_run("a", 4, "active", std::nullopt);

  // A cursor describes the last run of its page: its purge deadline (deletion plus retention),
  // project, ordinal and id. The total is expected only on the page loaded without a cursor.
  struct Page {
    std::vector<std::string> run_ids;
    std::optional<TrashCursor> next;
    std::optional<int64_t> total_count;
  } pages[] = {
      {{"c1", "a2"}, TrashCursor{kNow - 1000 + TRASH_RETENTION_MS, "a", 2, "a2"}, 5},
      {{"a1", "b1"}, TrashCursor{kNow - 1000 + TRASH_RETENTION_MS, "b", 1, "b1"}, std::nullopt},
      {{"a3"}, std::nullopt, std::nullopt},
  };
  std::optional<TrashCursor> after;
  for (const auto& expected : pages) {
    auto page = load(TrashPageRequest{2, after});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(ids(*page), expected.run_ids);
    EXPECT_EQ(page->next, expected.next);
    EXPECT_EQ(page->total_count, expected.total_count);
    EXPECT_EQ(page->global_version, 9);
    EXPECT_EQ(page->server_now_ms, kNow);
    // The cursor that was just checked drives the next load, so the pages form one continuous
    // walk.
    after = page->next;
  }
}

// A next cursor is given only when a run is left beyond a page that has rows of its own.
TEST_F(SnapshotsTest, PageBoundaries) {
  auto empty = load(TrashPageRequest{10, std::nullopt});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->rows.empty());
  // An empty Trash still has a total, zero, as opposed to the absent total of a later page.
  EXPECT_EQ(empty->total_count, 0);
  EXPECT_FALSE(empty->next);

  add_run("a", 1, "r1", kNow - 3000);
  add_run("a", 2, "r2", kNow - 2000);
  add_run("a", 3, "r3", kNow - 1000);
  struct Case {
    uint64_t page_size;
    std::vector<std::string> run_ids;
    bool next;
  } cases[] = {
      {3, {"r3", "r2", "r1"}, false},  // exactly page_size runs
      {4, {"r3", "r2", "r1"}, false},
      {2, {"r3", "r2"}, true},  // page_size + 1 runs
      {0, {}, false},           // the one row fetched is cut away
  };
  for (const auto& c : cases) {
    auto page = load(TrashPageRequest{c.page_size, std::nullopt});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(ids(*page), c.run_ids) << c.page_size;
    // With page size 0 there are three runs left but no last row to build a cursor from, so the
    // page has no successor. The total stays 3 for every size.
    EXPECT_EQ(page->next.has_value(), c.next) << c.page_size;
    EXPECT_EQ(page->total_count, 3) << c.page_size;
  }
  // The cursor of the last run of a page continues after it, however its page was cut.
  auto rest =
      load(TrashPageRequest{5, TrashCursor{kNow - 2000 + TRASH_RETENTION_MS, "a", 2, "r2"}});
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(ids(*rest), (std::vector<std::string>{"r1"}));
  EXPECT_FALSE(rest->total_count);
}

// Of the six ids asked for, only two match: "active" is not deleted, "elsewhere" belongs to
// project b, and "missing" was never added. The id with double quotes checks that such a character
// passes through the id list without breaking the query.
TEST_F(SnapshotsTest, NamedRunsReturnOnlyTheTrashedOnes) {
  add_run("a", 1, "trashed", kNow - 1000);
  add_run("a", 2, "purging", kNow - 1000, true);
  add_run("a", 3, "active", std::nullopt);
  add_run("b", 1, "elsewhere", kNow - 1000);
  auto named = load(TrashNamedRunsRequest{
      "a", {"trashed", "purging", "active", "missing", "elsewhere", "with \"quote\""}});
  ASSERT_TRUE(named) << named.error();
  auto got = ids(*named);
  // Sorted because this test sets no rule for the order of named runs.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"purging", "trashed"}));
  EXPECT_FALSE(named->total_count);
  EXPECT_FALSE(named->next);
  for (const auto& r : named->rows) {
    EXPECT_EQ(r.deleted_at_ms, kNow - 1000);
    EXPECT_EQ(r.purging_at_ms.has_value(), r.run.run_id == "purging");
  }
}

TEST_F(SnapshotsTest, RunSnapshotWhateverTheState) {
  add_run("a", 1, "active", std::nullopt);
  add_run("a", 2, "trashed", kNow - 1000);
  // This run has a purge record but no row in runs, so below it must look the same as an id that
  // never existed.
  run("INSERT INTO purged_runs (project_id, run_id) VALUES ('a', 'gone')");
  auto active = block_on(load_run_snapshot(pool(), "a", "active"));
  ASSERT_TRUE(active) << active.error();
  // Two layers are checked: the outer result says whether the query worked, the inner optional
  // whether the run was found. An absent run is therefore a success holding nothing.
  ASSERT_TRUE(*active);
  EXPECT_EQ((*active)->run.run.run_id, "active");
  EXPECT_FALSE((*active)->run.deleted_at_ms);
  EXPECT_FALSE((*active)->run.purging_at_ms);
  EXPECT_EQ((*active)->global_version, 9);
  EXPECT_EQ((*active)->server_now_ms, kNow);

  auto trashed = block_on(load_run_snapshot(pool(), "a", "trashed"));
  ASSERT_TRUE(trashed && *trashed);
  EXPECT_EQ((*trashed)->run.deleted_at_ms, kNow - 1000);
  for (const char* absent : {"gone", "never"}) {
    auto r = block_on(load_run_snapshot(pool(), "a", absent));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r) << absent;
  }
}

TEST_F(SnapshotsTest, ReaperBacklogCountsDueRuns) {
  auto empty = block_on(count_reaper_backlog(pool()));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->count, 0);
  EXPECT_EQ(empty->oldest_age_seconds, 0.0);

  add_run("a", 1, "eight-days", kNow - 8 * kDay);
  add_run("a", 2, "one-day", kNow - kDay);
  auto due = block_on(count_reaper_backlog(pool()));
  ASSERT_TRUE(due) << due.error();
  // Only the run deleted eight days ago is due. Its age counts from the deadline, not from the
  // deletion: one day overdue is 86400 seconds, which puts the retention at seven days.
  EXPECT_EQ(due->count, 1);
  EXPECT_EQ(due->oldest_age_seconds, 86400.0);

  run("DELETE FROM runs");
  // Deleted an hour ago, this run counts only because its purge has begun. Its age is held at zero
  // instead of going negative.
  add_run("a", 3, "purging-recent", kNow - 3'600'000, true);
  auto purging = block_on(count_reaper_backlog(pool()));
  ASSERT_TRUE(purging) << purging.error();
  EXPECT_EQ(purging->count, 1);
  EXPECT_EQ(purging->oldest_age_seconds, 0.0);  // its deadline is still ahead
}

TEST_F(SnapshotsTest, ServerNowIsTheDatabaseClock) {
  // The coroutine reaches its captures through the lambda object, a temporary that lives until the
  // end of this statement. That is long enough because block_on finishes the coroutine before
  // returning.
  auto now = block_on([&]() -> asio::awaitable<nolt::Result<int64_t>> {
    auto conn = co_await pool().acquire();
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await fetch_server_now_ms(**conn);
  }());
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(*now, kNow);
}

}  // namespace
}  // namespace nolt_server::pg
