// The run reads against PostgreSQL, each as a table of stored runs and answers: ListProjects,
// GetRun of every trash state (and its 30 s limit), ListRuns with its status classes and
// PollVersions with its expiry, tombstone and absent-project rules.
#include <limits>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "nolt-server/src/query/get_run.h"
#include "nolt-server/src/query/poll_versions.h"
#include "nolt-server/src/query/run_lists.h"
#include "nolt-server/tests/run_reads_support.h"

namespace nolt_server::query {

namespace asio = boost::asio;
namespace {

using namespace std::chrono_literals;
using nolt::StatusCode;
using testing::ago;
using testing::at_ms;
using testing::kDay;
using testing::kNow;
using testing::kWeek;
// The largest stored version; PollVersionsTable uses it to show that adding one for an expired run
// stops here instead of wrapping.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Runs each read coroutine to its end on the base fixture's stores_, so that a test states only
// ids and expected answers. projects() and runs_of() count a failed read as a test failure and
// give back an empty value, while get() and poll() hand over the whole StatusResult so that
// refusals can be examined. Tests that expect ListProjects or ListRuns to fail therefore call the
// coroutine through block_on themselves.
class RunReadsTest : public testing::RunReadsTest {
 protected:
  std::vector<std::string> projects() {
    auto answer = block_on(list_projects(stores_));
    EXPECT_TRUE(answer) << answer.error().message;
    // EXPECT_TRUE only records the failure and carries on, and ASSERT_TRUE cannot be used in a
    // function that returns a value, so this return is what keeps the lines below from reading an
    // answer that is not there.
    if (!answer) return {};
    return {answer->project_ids().begin(), answer->project_ids().end()};
  }

  nolt::StatusResult<nolt::GetRunResponse> get(std::string project_id, std::string run_id) {
    nolt::GetRunRequest r;
    r.set_project_id(std::move(project_id));
    r.set_run_id(std::move(run_id));
    return block_on(get_run(stores_, std::move(r)));
  }
  nolt::ListRunsResponse runs_of(std::string project_id) {
    nolt::ListRunsRequest r;
    r.set_project_id(std::move(project_id));
    auto answer = block_on(list_runs(stores_, std::move(r)));
    EXPECT_TRUE(answer) << answer.error().message;
    // Falls back to an empty response after a failure already recorded above, so the caller's size
    // checks still run without reading a missing value.
    return answer.value_or(nolt::ListRunsResponse{});
  }
  nolt::StatusResult<nolt::PollVersionsResponse> poll(std::optional<std::string> project_id,
                                                      std::vector<std::string> run_ids) {
    nolt::PollVersionsRequest r;
    // An absent project_id leaves the field unset, which is a different request from one set to
    // the empty string: the table below expects version 0 for the first and 2 for the second.
    if (project_id) r.set_project_id(*project_id);
    for (auto& id : run_ids) r.add_run_ids(std::move(id));
    return block_on(poll_versions(stores_, std::move(r)));
  }
};

TEST_F(RunReadsTest, ListProjectsInByteOrderWithoutTheTrash) {
  EXPECT_EQ(projects(), std::vector<std::string>{});
  run("INSERT INTO projects (project_id) VALUES ('b'), ('trash'), ('a'), ('B'), ('trash2')");
  // Upper case "B" (0x42) sorts before "a" (0x61) only when bytes are compared; a language
  // collation would usually put it next to "b". Only the exact name "trash" is left out, so
  // "trash2" stays.
  EXPECT_EQ(projects(), (std::vector<std::string>{"B", "a", "b", "trash2"}));
}

TEST_F(RunReadsTest, ListProjectsFailures) {
  // The pool still works but the statement cannot, so the error is internal. CASCADE also removes
  // what depends on the table, such as foreign keys, which would otherwise stop the drop.
  run("DROP TABLE projects CASCADE");
  auto failed = block_on(list_projects(stores_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, StatusCode::internal);
  EXPECT_TRUE(failed.error().message.starts_with("ListProjects failed: "))
      << failed.error().message;

  // An empty weak_ptr can never be locked, so there is no pool to ask. That gives unavailable,
  // unlike the broken statement above, which gives internal.
  QueryStores gone{stores_.locks, std::weak_ptr<pg::Pool>{}, nullptr};
  auto closed = block_on(list_projects(gone));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, StatusCode::unavailable);
  EXPECT_EQ(closed.error().message, "ListProjects failed: pool closed");
}

TEST_F(RunReadsTest, GetRunOfEveryTrashState) {
  // A value unlike any run's version or ordinal here, so a global_version filled from the wrong
  // column would show.
  run("UPDATE global_seq SET version = 41");
  seed({.run_id = "active",
        .ordinal = 1,
        .created = at_ms(kNow - 60000),
        .main = at_ms(kNow - 3000),
        .ingested = at_ms(kNow - 2000),
        .version = 3});
  // Exit code 0 on a trashed run lets the test see that the status class and the record state are
  // independent: this run is both FINISHED and TRASHED.
  seed({.run_id = "six", .ordinal = 2, .exit_code = 0, .deleted = at_ms(kNow - 6 * kDay)});
  seed({.run_id = "eight", .ordinal = 3, .deleted = at_ms(kNow - 8 * kDay)});
  // Deleted only one day ago, so its age alone would make it TRASHED; purging_at is what turns the
  // state into PURGING.
  seed({.run_id = "purging",
        .ordinal = 4,
        .terminated = at_ms(kNow - 9000),
        .deleted = at_ms(kNow - kDay),
        .purging = at_ms(kNow - 1000)});
  // A tombstone without a run row. GetRun gives it the same not_found as a run that never existed,
  // as the refusals below show.
  run("INSERT INTO purged_runs (project_id, run_id, terminal_version) VALUES ('p', 'gone', 9)");

  struct Case {
    std::string run_id;
    nolt::RunRecordState state;
    std::optional<int64_t> deleted;
  };
  const Case cases[] = {
      {"active", nolt::RUN_RECORD_STATE_ACTIVE, {}},
      {"six", nolt::RUN_RECORD_STATE_TRASHED, kNow - 6 * kDay},
      {"eight", nolt::RUN_RECORD_STATE_EXPIRED, kNow - 8 * kDay},
      {"purging", nolt::RUN_RECORD_STATE_PURGING, kNow - kDay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run_id);
    auto answer = get("p", c.run_id);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->global_version(), 41u);
    EXPECT_EQ(answer->server_now_ms(), kNow);
    const nolt::RunRecord& record = answer->run();
    EXPECT_EQ(record.run().run_id(), c.run_id);
    EXPECT_EQ(record.run().run_name(), "name of " + c.run_id);
    EXPECT_EQ(record.state(), c.state);
    // Compares presence as well as value: the getter of an unset field gives 0, which alone could
    // not be told from a stored time of 0.
    EXPECT_EQ(record.has_deleted_at_ms() ? std::optional(record.deleted_at_ms()) : std::nullopt,
              c.deleted);
    // The deadline is the deletion time plus seven days, even once it has passed: "six" gives kNow
    // plus one day, "eight" gives kNow less one day.
    if (c.deleted) {
      EXPECT_EQ(record.purge_at_ms(), *c.deleted + kWeek);
    }
  }
  auto active = get("p", "active");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->run().run().status(), nolt::RUN_STATUS_CLASS_RUNNING);
  EXPECT_EQ(active->run().run().ordinal(), 1u);
  EXPECT_EQ(active->run().run().created_at_ms(), kNow - 60000);
  EXPECT_EQ(active->run().run().last_ingested_at_ms(), kNow - 2000);
  EXPECT_FALSE(active->run().run().has_terminated_at_ms());
  auto purging = get("p", "purging");
  ASSERT_TRUE(purging);
  EXPECT_EQ(purging->run().run().terminated_at_ms(), kNow - 9000);
  EXPECT_EQ(get("p", "six")->run().run().status(), nolt::RUN_STATUS_CLASS_FINISHED);

  struct Refusal {
    std::string project_id, run_id;
    StatusCode code;
    std::string message;
  };
  // "active" is stored under p only, so asking for it under q must miss. 257 bytes is the first
  // length over the limit, and the NUL id is built with an explicit length because a plain literal
  // would end at the NUL.
  const Refusal refusals[] = {
      {"p", "gone", StatusCode::not_found, "run p/gone was not found"},
      {"p", "never", StatusCode::not_found, "run p/never was not found"},
      {"q", "active", StatusCode::not_found, "run q/active was not found"},
      {"", "active", StatusCode::invalid_argument, "project_id and run_id are required"},
      {"p", std::string(257, 'r'), StatusCode::invalid_argument,
       "project_id/run_id must be at most 256 bytes with no NUL bytes"},
      {std::string("p\0", 2), "active", StatusCode::invalid_argument,
       "project_id/run_id must be at most 256 bytes with no NUL bytes"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message);
    auto answer = get(r.project_id, r.run_id);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, r.code);
    EXPECT_EQ(answer.error().message, r.message);
  }
}

TEST_F(RunReadsTest, GetRunGivesUpAfterThirtySeconds) {
  options_.max_connections = 1;
  options_.acquire_timeout = 1h;  // the pool would wait; the read's own limit ends it
  // Declared outside the coroutine so that the connection stays checked out after the coroutine
  // ends, leaving get_run waiting to acquire one.
  std::optional<pg::PooledConnection> held;
  block_on([&]() -> asio::awaitable<void> {
    auto conn = co_await pool().acquire();
    // ASSERT macros return from the function and so cannot stand in a coroutine; success is noted
    // in held and checked after block_on.
    if (conn) held.emplace(std::move(*conn));
  }());
  ASSERT_TRUE(held);
  // The read's time limit runs on this clock, so thirty seconds pass by calls to advance() and not
  // by waiting.
  auto clock = std::make_shared<nolt::async::ManualClock>();
  stores_.clock = clock;

  std::optional<nolt::StatusResult<nolt::GetRunResponse>> answer;
  // Spawned rather than passed to block_on, because the test has to act while the read is still
  // waiting. The coroutine writes to answer by reference, so the test must not end normally before
  // the read does; the last loop sees to that.
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        nolt::GetRunRequest r;
        r.set_project_id("p");
        r.set_run_id("r");
        answer = co_await get_run(stores_, std::move(r));
      },
      asio::detached);
  while (clock->sleepers() == 0) io_.run_one();
  // The loop above has run handlers until the read sleeps on the clock; advancing before that
  // would move time that its limit does not count. At 29 s the limit has not been reached, and
  // poll() runs whatever is ready without blocking, so an early timeout would show in answer.
  clock->advance(29s);
  io_.poll();
  EXPECT_FALSE(answer);
  // Brings the total to exactly 30 s, which must already be enough to end the read.
  clock->advance(1s);
  while (!answer) io_.run_one();
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().code, StatusCode::unavailable);
  EXPECT_EQ(answer->error().message, "GetRun timed out");
  EXPECT_EQ(pool().stats().waiting, 0u) << "the abandoned acquisition left the queue";
}

TEST_F(RunReadsTest, GetRunStoreFailure) {
  // GetRun also reports the global version, so losing this table fails the read even though runs
  // is intact. The run does not exist either, yet the answer must be internal and not not_found.
  run("DROP TABLE global_seq");
  auto answer = get("p", "r");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, StatusCode::internal);
  EXPECT_TRUE(answer.error().message.starts_with("GetRun failed: ")) << answer.error().message;
}

TEST_F(RunReadsTest, ListRunsNewestFirstOutsideTheTrash) {
  seed({.run_id = "one", .ordinal = 1, .created = ago(900000), .main = ago(5000)});
  seed({.run_id = "two", .ordinal = 2, .deleted = at_ms(kNow - kDay)});
  seed({.run_id = "three", .ordinal = 3, .created = ago(900000), .exit_code = 0});
  // This project and the one named "" both have a row in projects but only trashed runs. The loop
  // below expects the same answer for them as for a project that is unknown.
  seed({.project_id = "only-trash", .run_id = "t", .deleted = at_ms(kNow - kDay)});
  seed({.project_id = "", .run_id = "blank", .deleted = at_ms(kNow - kDay)});
  // Runs after the seeding, which is what creates the project row; before it the update would
  // match nothing.
  run("UPDATE projects SET version = 12 WHERE project_id = 'p'");

  nolt::ListRunsResponse listed = runs_of("p");
  // The trashed run "two" is left out, and the other two come back by falling ordinal, 3 and then
  // 1.
  ASSERT_EQ(listed.runs_size(), 2);
  EXPECT_EQ(listed.runs(0).run_id(), "three");
  EXPECT_EQ(listed.runs(0).status(), nolt::RUN_STATUS_CLASS_FINISHED);
  EXPECT_EQ(listed.runs(1).run_id(), "one");
  EXPECT_EQ(listed.runs(1).status(), nolt::RUN_STATUS_CLASS_RUNNING);
  EXPECT_EQ(listed.runs(1).project_id(), "p");
  ASSERT_TRUE(listed.has_project_version());
  EXPECT_EQ(listed.project_version(), 12u);

  // GetRun refuses empty, overlong and NUL ids with invalid_argument, but ListRuns answers them
  // with success, no runs and no project version.
  for (std::string nothing : {std::string("only-trash"), std::string("unknown"), std::string(),
                              std::string(300, 'p'), std::string("p\0", 2)}) {
    SCOPED_TRACE(nothing);
    nolt::ListRunsResponse none = runs_of(nothing);
    EXPECT_EQ(none.runs_size(), 0);
    EXPECT_FALSE(none.has_project_version());
  }

  run("DROP TABLE projects CASCADE");
  nolt::ListRunsRequest r;
  r.set_project_id("p");
  // Calls list_runs directly because runs_of() would report the expected error as a test failure.
  auto failed = block_on(list_runs(stores_, std::move(r)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, StatusCode::internal);
  EXPECT_TRUE(failed.error().message.starts_with("ListRuns failed: ")) << failed.error().message;
}

TEST_F(RunReadsTest, PollVersionsTable) {
  run("UPDATE global_seq SET version = 77");
  // The stored versions differ from what some polls return. An active or trashed run answers its
  // own version, while an expired or purging one answers one more, so a client sees a change
  // although the row was not rewritten.
  seed({.run_id = "active", .ordinal = 1, .version = 4});
  seed({.run_id = "two-days", .ordinal = 2, .deleted = at_ms(kNow - 2 * kDay), .version = 5});
  seed({.run_id = "eight-days", .ordinal = 3, .deleted = at_ms(kNow - 8 * kDay), .version = 6});
  // Deleted exactly seven days ago: the deadline itself counts as expired, so 6 is answered as 7.
  seed({.run_id = "at-deadline", .ordinal = 4, .deleted = at_ms(kNow - kWeek), .version = 6});
  // Well inside its seven days, but purging_at is set, so 7 is answered as 8 without waiting for
  // the deadline.
  seed({.run_id = "purging",
        .ordinal = 5,
        .deleted = at_ms(kNow - kDay),
        .purging = at_ms(kNow - 1000),
        .version = 7});
  // Expired, so it would answer one more, but the version is already the largest int64_t and must
  // stay there.
  seed({.run_id = "max", .ordinal = 6, .deleted = at_ms(kNow - 8 * kDay), .version = kMax});
  seed({.project_id = "", .run_id = "blank", .version = 3});
  // Must follow the seeding, which creates the rows for "p" and "". Project q gets no row at all,
  // only a tombstone below, so its project version is 0 while its tombstone still answers.
  run("UPDATE projects SET version = CASE project_id WHEN 'p' THEN 9 ELSE 2 END");
  run("INSERT INTO purged_runs (project_id, run_id, terminal_version) VALUES"
      " ('p', 'gone', 11), ('q', 'gone-q', 13)");

  using Versions = std::map<std::string, uint64_t>;
  struct Case {
    const char* name;
    std::optional<std::string> project_id;
    std::vector<std::string> run_ids;
    uint64_t project_version;
    Versions runs;
  };
  // The length 7 is given because the literal holds a NUL after "ac"; without it the string would
  // end there.
  const std::string nul("ac\0tive", 7);
  // Each distinct id asked for comes back exactly once, with 0 where nothing is known, so a caller
  // can tell an answered id from a lost one. Ids that GetRun would refuse also get 0 and do not
  // spoil the others in the request.
  const Case cases[] = {
      {"nothing asked", {}, {}, 0, {}},
      {"project only", "p", {}, 9, {}},
      {"every rule",
       "p",
       {"active", "two-days", "eight-days", "at-deadline", "purging", "max", "gone", "never"},
       9,
       {{"active", 4},
        {"two-days", 5},
        {"eight-days", 7},
        {"at-deadline", 7},
        {"purging", 8},
        {"max", uint64_t(kMax)},
        {"gone", 11},
        {"never", 0}}},
      {"duplicates", "p", {"active", "active", "gone", "gone"}, 9, {{"active", 4}, {"gone", 11}}},
      {"unknown project keeps its tombstones",
       "q",
       {"gone-q", "active"},
       0,
       {{"gone-q", 13}, {"active", 0}}},
      {"no project_id: all zero", {}, {"active", "gone"}, 0, {{"active", 0}, {"gone", 0}}},
      {"project \"\" is a project", "", {"blank", "active"}, 2, {{"blank", 3}, {"active", 0}}},
      {"absent project_id is not \"\"", {}, {"blank"}, 0, {{"blank", 0}}},
      {"run id with NUL", "p", {nul, "active"}, 9, {{nul, 0}, {"active", 4}}},
      {"project id with NUL", std::string("p\0", 2), {"active"}, 0, {{"active", 0}}},
      {"empty and overlong ids",
       "p",
       {"", std::string(300, 'r')},
       9,
       {{"", 0}, {std::string(300, 'r'), 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = poll(c.project_id, c.run_ids);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->global_version(), 77u);
    EXPECT_EQ(answer->project_version(), c.project_version);
    // Copied into a std::map to compare the whole answer at once, so an extra id fails the case as
    // surely as a missing one.
    Versions got(answer->run_versions().begin(), answer->run_versions().end());
    EXPECT_EQ(got, c.runs);
  }
}

TEST_F(RunReadsTest, PollVersionsLaterFailureDiscardsEverything) {
  run("DROP TABLE purged_runs");
  EXPECT_TRUE(poll("p", {})) << "the run statement is not needed";
  EXPECT_TRUE(poll({}, {"r"})) << "nor without project_id";
  // Project and run id together make the read consult the tombstones. The project version could
  // still be read, but the whole call fails rather than giving a partial answer.
  auto failed = poll("p", {"r"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, StatusCode::internal);
  EXPECT_TRUE(failed.error().message.starts_with("PollVersions failed: "))
      << failed.error().message;
}

}  // namespace
}  // namespace nolt_server::query
