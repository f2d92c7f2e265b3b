// Run creation and resumption: new project and run, resume, import, the refusals (run id taken,
// Trash states at the exact deadline, purge, epoch exhaustion) each rolled back with nothing
// published, concurrent creations in one project, and what each success publishes.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include "common/async/deadline.h"

#include "nolt-server/src/pg/run_init.h"
#include "nolt-server/src/pg/schema.h"
#include "nolt-server/tests/pg_support.h"

namespace nolt_server::pg {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::PgPoolTest;

// Which refusal, as an index into InitRunError.
enum class Kind { Database, WriterEpochsExhausted, RunIdTaken, NotInitializable };

constexpr int64_t kNow = 1'700'000'000'000;  // the frozen database clock

// Each test can look at three things: the returned outcome, the rows in the database, and the
// changes received through subscription_. The subscription opens in SetUp, before a test creates
// its first run. Tests that prepare state through init() call published() once and ignore the
// result, so that later checks see only the step under test.
class RunInitTest : public PgPoolTest {
 protected:
  void SetUp() override {
    PgPoolTest::SetUp();
    freeze_database_clock(kNow);
    ASSERT_TRUE(block_on(ensure_postgres_schema(pool())));
    subscription_.emplace(push_.subscribe());
  }
  void TearDown() override {
    subscription_.reset();
    PgPoolTest::TearDown();
  }

  // Calls the variant that takes no lifecycle locks, with the fixed run name "name". Leaving out
  // created_at_ms gives the InitRun behavior, and passing it gives the import behavior, which
  // treats an existing run differently.
  RunInitResult init(const std::string& project, const std::string& run_id,
                     std::optional<int64_t> created_at_ms = std::nullopt) {
    return block_on(
        create_or_resume_run_locked(pool(), push_, RunKey{project, run_id}, "name", created_at_ms));
  }
  // Everything published since the last call.
  std::vector<websocket::RunVersionChange> published() {
    std::vector<websocket::RunVersionChange> out;
    // A receive with a deadline already passed takes what is there without waiting.
    while (true) {
      auto item =
          block_on(nolt::async::with_deadline(std::chrono::seconds(0), subscription_->recv()));
      // The outer check ends the loop when nothing was waiting, the inner one when the receive
      // produced no change.
      if (!item || !*item) break;
      out.push_back(std::move(**item));
    }
    return out;
  }
  // The versions and epoch the refusals must leave alone.
  std::string counters() {
    // string_agg over no rows is NULL, and || with a NULL operand makes the whole text NULL, hence
    // the COALESCE calls. The epoch is included because it can move while the versions stand
    // still.
    return value(
        "SELECT (SELECT version FROM global_seq) || '/' ||"
        " COALESCE((SELECT string_agg(project_id || ':' || version, ',' ORDER BY project_id)"
        " FROM projects), '') || '/' ||"
        " COALESCE((SELECT string_agg(run_id || ':' || version || ':' || rich_writer_epoch, ','"
        " ORDER BY run_id) FROM runs), '')");
  }
  // The assertions in here leave only this helper, and the calling test goes on. The state is
  // compared only for a RunRefusedState, so for the other kinds the caller may pass whatever it
  // likes.
  void expect_refused(const RunInitResult& r, Kind kind, const std::string& project,
                      const std::string& run_id, RunTrashState state) {
    ASSERT_FALSE(r);
    const InitRunError& e = r.error();
    // The variant index says which refusal it is, 2 for RunIdTaken, so the order of Kind has to
    // follow the order of the alternatives.
    ASSERT_EQ(e.index(), static_cast<size_t>(kind));
    if (const auto* refused = std::get_if<RunRefusedState>(&e)) {
      // Compared as text, so a mismatch prints the state names.
      EXPECT_EQ(to_string(refused->state), to_string(state));
      EXPECT_EQ(refused->project_id, project);
      EXPECT_EQ(refused->run_id, run_id);
    }
    if (const auto* taken = std::get_if<InitRunIdOwnedElsewhere>(&e)) {
      EXPECT_EQ(taken->run_id, run_id);
      // The project the caller asked for, not the one that owns the run: "b" when "a" holds the
      // id.
      EXPECT_EQ(taken->requested_project_id, project);
    }
    if (const auto* worn = std::get_if<InitRunEpochsExhausted>(&e)) {
      EXPECT_EQ(worn->project_id, project);
      EXPECT_EQ(worn->run_id, run_id);
    }
  }

  // Declared before subscription_, which is created from it and so is destroyed first.
  websocket::VersionSender push_ = websocket::new_ws_push_channel();
  std::optional<websocket::VersionReceiver> subscription_;
};

TEST_F(RunInitTest, FirstRunOfANewProject) {
  auto r = init("p", "r1");
  ASSERT_TRUE(r) << init_run_error_status(r.error()).message;
  // The global version is set only when the call creates a project. The second run below gets
  // nullopt.
  EXPECT_EQ(r->global_version, 1);
  // A new run reports no run version of its own. Its creation shows through the project version.
  EXPECT_EQ(r->run_version, std::nullopt);
  EXPECT_EQ(r->project_version, 1);
  EXPECT_EQ(r->rich_writer_epoch, 1u);
  EXPECT_EQ(r->server_now_ms, kNow);
  EXPECT_EQ(r->run.project_id, "p");
  EXPECT_EQ(r->run.run_id, "r1");
  EXPECT_EQ(r->run.run_name, "name");
  EXPECT_EQ(r->run.ordinal, 1);
  EXPECT_EQ(r->run.last_main_metric_at_ms, std::nullopt);

  auto changes = published();
  // One call gives one combined change, not a separate one for each counter.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].global_version, 1u);
  EXPECT_TRUE(changes[0].run_versions.empty());
  EXPECT_EQ(changes[0].project_versions, (std::vector<std::pair<std::string, uint64_t>>{{"p", 1}}));
  EXPECT_TRUE(changes[0].metrics_changed_runs.empty());
  EXPECT_FALSE(changes[0].resync);
  // The run_ids row ties the run id to its project, and the same id is refused elsewhere.
  EXPECT_EQ(rows("SELECT project_id FROM run_ids WHERE run_id = 'r1'"),
            (nolt::testing::TextRows{{"p"}}));

  // The second run of the project: no global bump, the next ordinal.
  auto second = init("p", "r2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->global_version, std::nullopt);
  EXPECT_EQ(second->run.ordinal, 2);
  EXPECT_EQ(second->project_version, 2);
  EXPECT_EQ(published()[0].global_version, std::nullopt);
}

TEST_F(RunInitTest, InitRunResumesAnActiveRun) {
  ASSERT_TRUE(init("p", "r"));
  // Puts the run in a finished state for the resume to clear. The ingest time of 1000 seconds
  // comes back below as 1'000'000 ms, far from kNow, so a restamp would be noticed.
  run("UPDATE runs SET exit_code = 3, terminated_at = NOW(), last_system_metric_at = NOW(),"
      " last_ingested_at = to_timestamp(1000)");
  // Drops the change from the creation, so the count of one below belongs to the resume.
  published();

  auto r = init("p", "r");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->global_version, std::nullopt);
  // A resume bumps the run, the project and the writer epoch, and leaves the global version alone
  // because no project was created.
  EXPECT_EQ(r->run_version, 1);
  EXPECT_EQ(r->project_version, 2);
  EXPECT_EQ(r->rich_writer_epoch, 2u);
  // The old exit code, termination and system metric time are gone, so the run reads as active
  // again.
  EXPECT_EQ(r->run.exit_code, std::nullopt);
  EXPECT_EQ(r->run.terminated_at_ms, std::nullopt);
  EXPECT_EQ(r->run.last_system_metric_at_ms, std::nullopt);
  EXPECT_EQ(r->run.last_main_metric_at_ms, kNow);    // the database clock
  EXPECT_EQ(r->run.last_ingested_at_ms, 1'000'000);  // untouched
  auto changes = published();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].run_versions, (std::vector<std::pair<std::string, uint64_t>>{{"r", 1}}));
  EXPECT_EQ(changes[0].project_versions, (std::vector<std::pair<std::string, uint64_t>>{{"p", 2}}));
}

TEST_F(RunInitTest, ImportRunKeepsAnExistingRunAndStampsANewOne) {
  // The odd 123 ms shows that the creation time keeps its milliseconds on the way through the
  // database.
  const int64_t imported_at = 1'600'000'000'123;
  auto created = init("p", "imp", imported_at);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->run.created_at_ms, imported_at);
  // A finished run makes the difference visible: a resume would clear this exit code, an import
  // has to leave it.
  run("UPDATE runs SET exit_code = 0");
  auto before = rows("SELECT * FROM runs WHERE run_id = 'imp'");
  published();

  // The time given for an existing run is ignored. created_at_ms stays at imported_at, not 5 ms
  // later.
  auto again = init("p", "imp", imported_at + 5);
  ASSERT_TRUE(again);
  // An import onto an existing run moves the writer epoch and the project version but not the run
  // version, so the published change below names no run either.
  EXPECT_EQ(again->run_version, std::nullopt);
  EXPECT_EQ(again->rich_writer_epoch, 2u);
  EXPECT_EQ(again->project_version, 2);
  EXPECT_EQ(again->run.created_at_ms, imported_at);
  EXPECT_EQ(again->run.exit_code, 0);
  run("UPDATE runs SET rich_writer_epoch = 1");  // the only column the import moved
  EXPECT_EQ(rows("SELECT * FROM runs WHERE run_id = 'imp'"), before);
  auto changes = published();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].run_versions.empty());

  // InitRun stamps the transaction's time.
  auto stamped = init("p", "fresh");
  ASSERT_TRUE(stamped);
  // value() returns text, so the number is turned into text for the comparison.
  EXPECT_EQ(std::to_string(stamped->run.created_at_ms),
            value("SELECT (EXTRACT(EPOCH FROM created_at) * 1000)::BIGINT FROM runs"
                  " WHERE run_id = 'fresh'"));
  EXPECT_NE(stamped->run.created_at_ms, kNow);  // NOW(), not the (frozen) statement clock
}

TEST_F(RunInitTest, RefusalsRollBackAndPublishNothing) {
  // This id belongs to project a. It is later requested from b, which does not exist, and from p,
  // which does.
  ASSERT_TRUE(init("a", "taken"));
  ASSERT_TRUE(init("p", "trashed-recently"));
  ASSERT_TRUE(init("p", "trashed-7d-ago"));
  ASSERT_TRUE(init("p", "purging"));
  ASSERT_TRUE(init("p", "purging-not-trashed"));
  ASSERT_TRUE(init("p", "worn-out"));
  // The two trash times sit on either side of the deadline. Deleted at kNow - TRASH_RETENTION_MS +
  // 1, a run is one millisecond short of the retention and still Trashed; at exactly the full
  // retention it is Expired. A set purging_at gives Purging with or without deleted_at. The epoch
  // 4294967295 is the largest 32-bit unsigned value, so there is no next one to hand out. The run
  // 'gone' has no runs row, only its id and a purge record.
  run(
      fmt::format("UPDATE runs SET deleted_at = to_timestamp({}::BIGINT / 1000.0) WHERE run_id = "
                  "'trashed-recently';"
                  "UPDATE runs SET deleted_at = to_timestamp({}::BIGINT / 1000.0) WHERE run_id = "
                  "'trashed-7d-ago';"
                  "UPDATE runs SET deleted_at = NOW() - INTERVAL '30 days', purging_at = NOW()"
                  " WHERE run_id = 'purging';"
                  "UPDATE runs SET purging_at = NOW() WHERE run_id = 'purging-not-trashed';"
                  "UPDATE runs SET rich_writer_epoch = 4294967295 WHERE run_id = 'worn-out';"
                  "INSERT INTO run_ids VALUES ('gone', 'p');"
                  "INSERT INTO purged_runs (project_id, run_id) VALUES ('p', 'gone')",
                  kNow - TRASH_RETENTION_MS + 1, kNow - TRASH_RETENTION_MS));
  published();
  // Taken after the direct updates, so the worn-out epoch is part of the baseline.
  const std::string untouched = counters();

  struct Case {
    const char* project;
    const char* run_id;
    Kind kind;
    RunTrashState state;
  } cases[] = {
      {"b", "taken", Kind::RunIdTaken, RunTrashState::Missing},
      {"p", "taken", Kind::RunIdTaken, RunTrashState::Missing},
      {"p", "trashed-recently", Kind::NotInitializable, RunTrashState::Trashed},
      {"p", "trashed-7d-ago", Kind::NotInitializable, RunTrashState::Expired},
      {"p", "purging", Kind::NotInitializable, RunTrashState::Purging},
      {"p", "purging-not-trashed", Kind::NotInitializable, RunTrashState::Purging},
      {"p", "gone", Kind::NotInitializable, RunTrashState::Purged},
      {"p", "worn-out", Kind::WriterEpochsExhausted, RunTrashState::Missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_id);
    // Each refusal is tried without and with a creation time, since imports have to be refused on
    // the same grounds.
    for (auto created_at : {std::optional<int64_t>{}, std::optional<int64_t>{1'600'000'000'000}}) {
      expect_refused(init(c.project, c.run_id, created_at), c.kind, c.project, c.run_id, c.state);
    }
    // Checked in each round, so SCOPED_TRACE names the run whose refusal left something behind.
    EXPECT_EQ(counters(), untouched);
    EXPECT_TRUE(published().empty());
  }
  // Project b's row and its global bump were rolled back with the refusal.
  EXPECT_EQ(value("SELECT COUNT(*) FROM projects WHERE project_id = 'b'"), "0");
  // The pool is not left holding open transactions.
  EXPECT_LE(pool().stats().open, 1u);
}

TEST_F(RunInitTest, ConcurrentCreationsInOneProjectGetOrdinalsOneAndTwo) {
  // The lambda is called at once, and its closure is a temporary that lives until the full
  // expression ends. That covers the whole block_on, so the captured references stay valid across
  // the suspensions.
  auto both = block_on([&]() -> asio::awaitable<std::tuple<RunInitResult, RunInitResult>> {
    // Named locals of this frame, so the keys outlive both operations, which start only at the
    // co_await.
    const RunKey x{"p", "x"}, y{"p", "y"};
    auto first = create_or_resume_run_locked(pool(), push_, x, "x", std::nullopt);
    auto second = create_or_resume_run_locked(pool(), push_, y, "y", std::nullopt);
    // The && operator runs both awaitables concurrently and resumes when both are done. They are
    // move-only, hence the moves.
    co_return co_await (std::move(first) && std::move(second));
  }());
  auto& [x, y] = both;
  ASSERT_TRUE(x);
  ASSERT_TRUE(y);
  // Either call may win, so ordinals and project versions are compared as sets and not per run.
  std::set<int64_t> ordinals{x->run.ordinal, y->run.ordinal};
  EXPECT_EQ(ordinals, (std::set<int64_t>{1, 2}));
  // Exactly one of them created the project.
  EXPECT_NE(x->global_version.has_value(), y->global_version.has_value());
  std::set<int64_t> project_versions{x->project_version, y->project_version};
  EXPECT_EQ(project_versions, (std::set<int64_t>{1, 2}));
  // After ordinals 1 and 2 were handed out the counter stands at 3, with no number skipped or used
  // twice.
  EXPECT_EQ(value("SELECT next_run_ordinal FROM projects"), "3");
}

// The whole operation: validation before any lock or statement, the run lock, the statuses.
TEST_F(RunInitTest, ValidatesLocksAndMapsFailuresToStatuses) {
  auto locks = lifecycle::new_lifecycle_locks();
  // Goes through the full operation with its validation and run locks, unlike the fixture's
  // init().
  auto call = [&](std::string project, std::string run_id, std::string name) {
    return block_on(
        create_or_resume_run(pool(), *locks, push_, project, run_id, name, std::nullopt));
  };
  // Each row breaks one rule and keeps the other fields valid, so the message can come only from
  // that rule. The name " \t " is not empty as sent but is after trimming.
  struct Case {
    const char* project;
    const char* run_id;
    const char* name;
    nolt::StatusCode code;
    const char* message;
  } cases[] = {
      {"", "r", "n", nolt::StatusCode::invalid_argument, "project_id and run_id are required"},
      {"p", "..", "n", nolt::StatusCode::invalid_argument,
       "project_id and run_id cannot be '.' or '..' because browsers normalize URL path segments"},
      {"trash", "r", "n", nolt::StatusCode::invalid_argument, "project_id 'trash' is reserved"},
      {"p", "r", " \t ", nolt::StatusCode::invalid_argument,
       "run_name must be 1..=2048 UTF-8 bytes after trimming, with no NUL bytes"},
  };
  for (const auto& c : cases) {
    auto r = call(c.project, c.run_id, c.name);
    ASSERT_FALSE(r) << c.project << "/" << c.run_id;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  // No project row exists after the four bad calls, so none of them left a write behind.
  EXPECT_EQ(value("SELECT COUNT(*) FROM projects"), "0");

  // Whitespace is trimmed at both ends before storing, while the inner space stays.
  auto created = call("p", "r", "  spaced name\n");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->run.run_name, "spaced name");
  // The same run id under another project. The message names the requested project q and does not
  // reveal the owner.
  auto taken = call("q", "r", "n");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, nolt::StatusCode::already_exists);
  EXPECT_EQ(taken.error().message,
            "run id \"r\" already belongs to another project and cannot be initialized in \"q\"");
}

TEST_F(RunInitTest, WaitsForAnExclusiveHolderOfTheRunLock) {
  auto locks = lifecycle::new_lifecycle_locks();
  // Empty means the call has not finished. It lives outside the coroutine because the detached
  // call writes to it and the test reads it after block_on.
  std::optional<nolt::StatusResult<RunInitOutcome>> answer;
  block_on([&]() -> asio::awaitable<void> {
    const RunKey key{"p", "r"};  // named: g++ 12 mishandles braced temporaries in a co_await
    // Held until the inner block below moves it into a local that is destroyed at once, which
    // releases the lock.
    auto exclusive = co_await locks->lock_run_exclusive(key);
    // The lambda is passed without being called, so co_spawn keeps the closure alive while its
    // coroutine runs. Nobody awaits the detached coroutine, and its result arrives through answer.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          answer =
              co_await create_or_resume_run(pool(), *locks, push_, "p", "r", "n", std::nullopt);
        },
        asio::detached);
    // A while of other work passes, and it is still waiting for the lock.
    co_await until([] { return false; }, 50);
    EXPECT_FALSE(answer.has_value());
    // No row yet, so the waiting call has not created its run ahead of getting the lock.
    EXPECT_EQ(value("SELECT COUNT(*) FROM runs"), "0");
    { auto released = std::move(exclusive); }
    // Waiting here also keeps the captured locals in scope until the spawned call is done with
    // them.
    EXPECT_TRUE(co_await until([&] { return answer.has_value(); }));
  }());
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->run.ordinal, 1);
}

// Needs no database, as the change is built from the outcome alone. The project version is present
// from the start, while the global and run versions appear only once they are set.
TEST(RunInitVersionChange, PublishesOnlyWhatMoved) {
  RunInitOutcome outcome;
  outcome.project_version = 7;
  auto change = run_init_version_change(RunKey{"p", "r"}, outcome);
  EXPECT_EQ(change.global_version, std::nullopt);
  EXPECT_TRUE(change.run_versions.empty());
  EXPECT_EQ(change.project_versions, (std::vector<std::pair<std::string, uint64_t>>{{"p", 7}}));
  outcome.global_version = 3;
  outcome.run_version = 4;
  change = run_init_version_change(RunKey{"p", "r"}, outcome);
  EXPECT_EQ(change.global_version, 3u);
  EXPECT_EQ(change.run_versions, (std::vector<std::pair<std::string, uint64_t>>{{"r", 4}}));
}

}  // namespace
}  // namespace nolt_server::pg
