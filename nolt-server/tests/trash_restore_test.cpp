// TrashRuns and RestoreRun against PostgreSQL with a frozen database clock: the chunking of 600
// ids with a failing middle chunk, the classification table, busy runs and the call budget on
// the manual clock, pending ingest times folded in; RestoreRun's outcomes with their
// publications and notices, the version headroom and a busy run; through the service, the
// failures are logged inside the method's span, which records the request.
#include <gtest/gtest.h>

#include "common/core/log.h"
#include "nolt-server/src/clickhouse/store.h"
#include "nolt-server/src/query/restore_run.h"
#include "nolt-server/src/query/trash_runs.h"
#include "nolt-server/src/rpc/service_state.h"
#include "nolt-server/tests/lifecycle_writes_support.h"

namespace nolt_server::query {
namespace {

using namespace std::chrono_literals;
using nolt::StatusCode;
using testing::at_ms;
using testing::kDay;
using testing::kNow;
using testing::kWeek;

constexpr auto kApplied = nolt::LIFECYCLE_OUTCOME_APPLIED;
constexpr auto kUnchanged = nolt::LIFECYCLE_OUTCOME_UNCHANGED;
constexpr auto kNotFound = nolt::LIFECYCLE_OUTCOME_NOT_FOUND;
constexpr auto kExpired = nolt::LIFECYCLE_OUTCOME_EXPIRED;
constexpr auto kFailed = nolt::LIFECYCLE_OUTCOME_FAILED;

// The project defaults to the one SetUp inserts.
nolt::TrashRunsRequest trash_request(std::vector<std::string> ids, std::string project = "p") {
  nolt::TrashRunsRequest r;
  r.set_project_id(std::move(project));
  for (auto& id : ids) r.add_run_ids(std::move(id));
  return r;
}

// Gives r0 to r(n-1), the same ids that live_runs(n) inserts.
std::vector<std::string> numbered(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("r" + std::to_string(i));
  return ids;
}

class TrashRestoreTest : public testing::LifecycleWritesTest {
 protected:
  void SetUp() override {
    LifecycleWritesTest::SetUp();
    run("INSERT INTO projects (project_id) VALUES ('p')");
  }
  // generate_series includes both ends, so n - 1 gives n rows, r0 to r(n-1), with ordinals 1 to n.
  void live_runs(int n) {
    run(
        fmt::format("INSERT INTO runs (project_id, run_id, run_name, ordinal)"
                    " SELECT 'p', 'r' || i, 'n', i + 1 FROM generate_series(0, {}) AS i",
                    n - 1));
  }
  nolt::StatusResult<nolt::TrashRunsResponse> trash(std::vector<std::string> ids) {
    return block_on(apply_trash_runs(stores_, trash_request(std::move(ids))));
  }
  // For requests that are expected to be answered: a refused or failed run shows in the outcome,
  // while an error of the whole call fails the test here. The empty response then lets the
  // caller's checks go on without a value to read.
  nolt::RestoreRunResponse restore(std::string run_id) {
    nolt::RestoreRunRequest r;
    r.set_project_id("p");
    r.set_run_id(std::move(run_id));
    auto answer = block_on(apply_restore_run(stores_, std::move(r)));
    EXPECT_TRUE(answer) << answer.error().message;
    return answer.value_or(nolt::RestoreRunResponse{});
  }
  // The id is pasted into the SQL text, so it must not contain a quote.
  int64_t version_of(const std::string& run_id) {
    return scalar("SELECT version FROM runs WHERE run_id = '" + run_id + "'");
  }
};

TEST_F(TrashRestoreTest, MalformedRequestsFailTheCallInOrder) {
  // The first two cases have two possible complaints each, and the missing project must win over
  // the empty list and over the run id that is too long. The id with a NUL is built with an
  // explicit length, as the literal would otherwise end at that byte.
  struct Case {
    nolt::TrashRunsRequest request;
    std::string message;
  } cases[] = {
      {trash_request({}, ""), "project_id is required"},
      {trash_request({std::string(257, 'x')}, ""), "project_id is required"},
      {trash_request({"a"}, std::string(257, 'p')),
       "run IDs must be nonempty and project_id/run_id must be at most 256 bytes with no NUL "
       "bytes"},
      {trash_request({"a", ""}),
       "run IDs must be nonempty and project_id/run_id must be at most 256 bytes with no NUL "
       "bytes"},
      {trash_request({std::string("a\0b", 3)}),
       "run IDs must be nonempty and project_id/run_id must be at most 256 bytes with no NUL "
       "bytes"},
      {trash_request({std::string(257, 'r')}),
       "run IDs must be nonempty and project_id/run_id must be at most 256 bytes with no NUL "
       "bytes"},
  };
  for (auto& c : cases) {
    auto answer = block_on(apply_trash_runs(stores_, c.request));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, StatusCode::invalid_argument);
    EXPECT_EQ(answer.error().message, c.message);
  }
  // An empty list is valid and gives an empty answer, unlike an empty id in the list.
  auto empty = trash({});
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->results_size(), 0);
  // 256 bytes is the longest id accepted. It passes validation and is looked up, so the answer is
  // "not found" and not an error of the call.
  auto longest = trash({std::string(256, 'r')});
  ASSERT_TRUE(longest) << longest.error().message;
  EXPECT_EQ(longest->results(0).outcome(), kNotFound);
  EXPECT_TRUE(published().empty()) << "nothing was trashed";
}

TEST_F(TrashRestoreTest, SixHundredIdsAreThreeChunksAndAFailedChunkStaysAlone) {
  // 600 ids are chunks of 256, 256 and 88. r300 lies in the second, so its trigger must spoil ids
  // 256 to 511 and no others.
  live_runs(600);
  // The trash update of the second chunk (ids 256..511) fails inside the database.
  run("CREATE FUNCTION fail_r300() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " IF NEW.run_id = 'r300' THEN RAISE EXCEPTION 'injected'; END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER fail_r300 BEFORE UPDATE ON runs FOR EACH ROW EXECUTE FUNCTION fail_r300()");
  auto answer = trash(numbered(600));
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(answer->results_size(), 600);
  for (int i = 0; i < 600; ++i) {
    const auto& result = answer->results(i);
    EXPECT_EQ(result.run_id(), "r" + std::to_string(i));
    bool failed_chunk = i >= 256 && i < 512;
    EXPECT_EQ(result.outcome(), failed_chunk ? kFailed : kApplied) << i;
    // The database's text, "injected", is not passed on to the caller; each id of the chunk gets
    // the same general error.
    EXPECT_EQ(result.error(), failed_chunk ? "internal deletion error" : "") << i;
  }
  // One failing row undoes the updates of its whole chunk, which leaves 344 trashed runs.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM runs WHERE deleted_at IS NOT NULL"), 256 + 88);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM runs WHERE deleted_at = to_timestamp(" +
                   std::to_string(kNow) + "::BIGINT / 1000.0)"),
            256 + 88)
      << "deleted_at is the chunk's clock in whole milliseconds";
  auto changes = published();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].global_version, 1u);
  EXPECT_EQ(changes[0].project_versions, (std::vector<std::pair<std::string, uint64_t>>{{"p", 1}}));
  // The failed chunk sends a resync without versions. Its own version bump is undone, so the third
  // chunk continues with 2 and there is no gap.
  EXPECT_TRUE(changes[1].resync);
  EXPECT_FALSE(changes[1].global_version);
  EXPECT_TRUE(changes[1].project_versions.empty());
  EXPECT_EQ(changes[2].global_version, 2u);
  EXPECT_EQ(changes[2].project_versions, (std::vector<std::pair<std::string, uint64_t>>{{"p", 2}}));
}

TEST_F(TrashRestoreTest, ClassificationTable) {
  seed({.run_id = "live", .ordinal = 1});
  seed({.run_id = "trashed", .ordinal = 2, .deleted = at_ms(kNow - kDay), .version = 4});
  // Exactly kWeek in the trash counts as expired; the "nearly" run below is 1 ms younger and still
  // counts as trashed.
  seed({.run_id = "expired", .ordinal = 3, .deleted = at_ms(kNow - kWeek)});
  seed({.run_id = "nearly", .ordinal = 4, .deleted = at_ms(kNow - kWeek + 1)});
  seed({.run_id = "purging", .ordinal = 5, .deleted = at_ms(kNow - kDay), .purging = "now()"});
  // A run marked as purging is answered as expired even though it has no deletion time.
  seed({.run_id = "purging-live", .ordinal = 6, .purging = "now()"});
  // This id has no row in runs. The tombstone is all that sets it apart from "missing".
  run("INSERT INTO purged_runs (project_id, run_id) VALUES ('p', 'tombstone')");
  // All ten ids fall in one chunk. "live" occurs three times, next to itself and at the end: the
  // first occurrence is applied and the later ones are unchanged.
  struct Row {
    std::string id;
    nolt::LifecycleOutcome outcome;
  } table[] = {
      {"live", kApplied},         {"live", kUnchanged},    {"trashed", kUnchanged},
      {"expired", kExpired},      {"nearly", kUnchanged},  {"purging", kExpired},
      {"purging-live", kExpired}, {"tombstone", kExpired}, {"missing", kNotFound},
      {"live", kUnchanged},
  };
  std::vector<std::string> ids;
  for (const auto& row : table) ids.push_back(row.id);
  auto answer = trash(ids);
  ASSERT_TRUE(answer) << answer.error().message;
  // There is one result per requested id, in request order, repeated ids included.
  ASSERT_EQ(answer->results_size(), static_cast<int>(std::size(table)));
  for (size_t i = 0; i < std::size(table); ++i) {
    EXPECT_EQ(answer->results(i).run_id(), table[i].id);
    EXPECT_EQ(answer->results(i).outcome(), table[i].outcome) << i << " " << table[i].id;
    EXPECT_EQ(answer->results(i).error(), "");
  }
  EXPECT_EQ(version_of("live"), 1) << "a repeated id is trashed once";
  EXPECT_EQ(version_of("trashed"), 4) << "already trashed: unchanged";
  // Trashing again must not move the deletion time, or the run's week would start anew.
  EXPECT_EQ(scalar("SELECT (EXTRACT(EPOCH FROM deleted_at) * 1000)::BIGINT FROM runs"
                   " WHERE run_id = 'trashed'"),
            kNow - kDay);
  // Reading the publications also empties the list, so the check after the second call sees only
  // what that call sent.
  EXPECT_EQ(published().size(), 1u);

  auto again = trash({"live", "trashed"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->results(0).outcome(), kUnchanged);
  EXPECT_TRUE(published().empty()) << "a chunk that trashes nothing bumps and sends nothing";
  EXPECT_EQ(scalar("SELECT version FROM global_seq WHERE id = 1"), 1);
}

TEST_F(TrashRestoreTest, PendingIngestTimesAreFoldedWithGreatest) {
  // The pending time recorded below is kNow - 2000, which lies between the stored times of "older"
  // and "newer". One row has to rise and the other must stay.
  seed({.run_id = "older", .ordinal = 1, .ingested = at_ms(kNow - 5000)});
  seed({.run_id = "newer", .ordinal = 2, .ingested = at_ms(kNow - 1000)});
  seed({.run_id = "none", .ordinal = 3, .ingested = at_ms(kNow - 7000)});
  stores_.bookkeeping = std::make_shared<ingest::IngestBookkeeping>();
  ingest::BatchSummary summary;
  // "none" has no pending time, so its stored value must remain as it is.
  summary.touches = {{"p", "older", kNow - 2000, {}}, {"p", "newer", kNow - 2000, {}}};
  record_committed_batch(*stores_.bookkeeping, summary, kNow - 2000);
  auto answer = trash({"older", "newer", "none"});
  ASSERT_TRUE(answer) << answer.error().message;
  auto ingested = [&](const std::string& id) {
    return scalar(
        "SELECT (EXTRACT(EPOCH FROM last_ingested_at) * 1000)::BIGINT FROM runs"
        " WHERE run_id = '" +
        id + "'");
  };
  EXPECT_EQ(ingested("older"), kNow - 2000) << "raised to the pending time";
  EXPECT_EQ(ingested("newer"), kNow - 1000) << "never lowered";
  EXPECT_EQ(ingested("none"), kNow - 7000);
}

TEST_F(TrashRestoreTest, BusyChunkWaitsFifteenSecondsAndTheNextChunkIsTried) {
  live_runs(300);
  // r5 is in the first chunk, and the hold lasts until the end of the test. The second chunk, r256
  // to r299, has no busy run.
  auto held = hold_shared({RunKey{"p", "r5"}});
  // Stays empty until the spawned call finishes, so it also shows whether the call is still
  // waiting.
  std::optional<nolt::StatusResult<nolt::TrashRunsResponse>> answer;
  spawn(apply_trash_runs(stores_, trash_request(numbered(300))), answer);
  // Lets the call reach its wait before the clock moves. If the clock moved first, the 15 s would
  // be counted from the later time.
  poll();
  clock_->advance(14s);
  poll();
  EXPECT_FALSE(answer) << "still waiting for r5";
  // 14 s and 1 s make the full 15 s, at which the first chunk gives up and the second is tried.
  clock_->advance(1s);
  run_until(answer);
  ASSERT_TRUE(*answer);
  const auto& results = (*answer)->results();
  ASSERT_EQ(results.size(), 300);
  EXPECT_EQ(results[0].outcome(), kFailed);
  EXPECT_EQ(results[255].error(), "run is busy; deletion was not attempted");
  EXPECT_EQ(results[256].outcome(), kApplied);
  EXPECT_EQ(results[299].outcome(), kApplied);
  // 300 - 256 = 44: the busy chunk changed nothing, not even the runs in it that were free.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM runs WHERE deleted_at IS NOT NULL"), 44);
}

TEST_F(TrashRestoreTest, BudgetOf120SecondsStopsLaterChunks) {
  // Eight busy chunks use the whole budget; the ninth and its ids are not attempted.
  std::vector<RunKey> busy;
  // One busy run at the start of each of the first eight chunks: r0, r256 and so on up to r1792.
  // Eight waits of 15 s make 120 s.
  for (int k = 0; k < 8; ++k) busy.push_back(RunKey{"p", "r" + std::to_string(k * 256)});
  auto held = hold_shared(busy);
  std::optional<nolt::StatusResult<nolt::TrashRunsResponse>> answer;
  // 2314 ids make ten chunks: eight busy ones, a full ninth and a tenth with 10 ids.
  spawn(apply_trash_runs(stores_, trash_request(numbered(9 * 256 + 10))), answer);
  // Each turn lets the next chunk begin its wait before the clock jumps, so every jump uses up one
  // whole wait. The loop also ends if the answer comes early.
  for (int k = 0; k < 8 && !answer; ++k) {
    poll();
    clock_->advance(15s);
  }
  run_until(answer);
  ASSERT_TRUE(*answer);
  const auto& results = (*answer)->results();
  ASSERT_EQ(results.size(), 9 * 256 + 10);
  // Index 2047 is the last id of the eighth chunk, which was tried and found busy. Index 2048 is
  // the first that was not tried at all, and it has its own message.
  EXPECT_EQ(results[8 * 256 - 1].error(), "run is busy; deletion was not attempted");
  EXPECT_EQ(results[8 * 256].error(), "deletion deadline reached; run was not attempted");
  EXPECT_EQ(results[9 * 256 + 9].outcome(), kFailed);
  // Ids that were not attempted are still answered in place, under their own names.
  EXPECT_EQ(results[9 * 256 + 9].run_id(), "r2313");
}

TEST_F(TrashRestoreTest, RestoreOutcomeTable) {
  // Deleted six days ago, so it can still be restored. The exit code is 0 on purpose, to tell a
  // stored zero from no exit code in the notice.
  seed({.run_id = "trashed",
        .ordinal = 1,
        .terminated = at_ms(kNow - kDay - 5),
        .exit_code = 0,
        .deleted = at_ms(kNow - 6 * kDay),
        .version = 3});
  seed({.run_id = "live", .ordinal = 2, .version = 7});
  seed({.run_id = "expired", .ordinal = 3, .deleted = at_ms(kNow - kWeek)});
  seed({.run_id = "purging", .ordinal = 4, .deleted = at_ms(kNow - kDay), .purging = "now()"});
  run("INSERT INTO purged_runs (project_id, run_id) VALUES ('p', 'tombstone')");
  // Different starting numbers for project and global sequence, so a mixed-up version shows.
  // Restoring "trashed" must give project 11, global 21 and run version 5, two above its 3.
  run("UPDATE projects SET version = 10; UPDATE global_seq SET version = 20");
  struct Case {
    std::string id;
    nolt::LifecycleOutcome outcome;
    // How many publications the call sends. A live run changes nothing in the database but is
    // still announced once, as a run with changed metrics and without any versions.
    size_t changes;
  } cases[] = {
      {"live", kUnchanged, 1},    {"expired", kExpired, 0},  {"purging", kExpired, 0},
      {"tombstone", kExpired, 0}, {"missing", kNotFound, 0}, {"trashed", kApplied, 1},
  };
  for (const auto& c : cases) {
    auto answer = restore(c.id);
    EXPECT_EQ(answer.outcome(), c.outcome) << c.id;
    EXPECT_EQ(answer.error(), "") << c.id;
    // Read in every turn, so that one case's publications are not counted for the next.
    auto changes = published();
    ASSERT_EQ(changes.size(), c.changes) << c.id;
    if (c.changes == 0) continue;
    EXPECT_EQ(changes[0].metrics_changed_runs, std::vector<std::string>{c.id});
    if (c.outcome == kUnchanged) {
      EXPECT_FALSE(changes[0].global_version);
      EXPECT_TRUE(changes[0].run_versions.empty());
      EXPECT_TRUE(changes[0].project_versions.empty());
    } else {
      EXPECT_EQ(changes[0].global_version, 21u);
      EXPECT_EQ(changes[0].run_versions,
                (std::vector<std::pair<std::string, uint64_t>>{{"trashed", 5}}));
      EXPECT_EQ(changes[0].project_versions,
                (std::vector<std::pair<std::string, uint64_t>>{{"p", 11}}));
    }
  }
  EXPECT_EQ(version_of("live"), 7);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM runs WHERE run_id = 'trashed' AND deleted_at IS NULL"), 1);
  // The notices are gathered over all the cases, so this also shows that the unchanged, expired
  // and missing runs sent none.
  ASSERT_EQ(notices_.size(), 1u) << "only Untrashed notifies";
  EXPECT_EQ(notices_[0].event(), nolt::RUN_LIFECYCLE_EVENT_RESTORED);
  EXPECT_EQ(notices_[0].run_name(), "name of trashed");
  ASSERT_TRUE(notices_[0].has_exit_code());
  EXPECT_EQ(notices_[0].exit_code(), 0);
  EXPECT_EQ(notices_[0].status(), nolt::RUN_STATUS_CLASS_FINISHED);
}

TEST_F(TrashRestoreTest, RestoreNeedsVersionHeadroom) {
  // Restoring adds 2 to the version. From ...805 that gives ...807, the largest 64-bit signed
  // value; from ...806 it would overflow.
  seed({.run_id = "last",
        .ordinal = 1,
        .deleted = at_ms(kNow - kDay),
        .version = 9223372036854775805});
  seed({.run_id = "full",
        .ordinal = 2,
        .deleted = at_ms(kNow - kDay),
        .version = 9223372036854775806});
  auto refused = restore("full");
  EXPECT_EQ(refused.outcome(), kFailed);
  EXPECT_EQ(refused.error(), "internal restore error");
  auto changes = published();
  ASSERT_EQ(changes.size(), 1u);
  // A failed restore sends a resync even though it was rolled back, so clients do not rely on
  // versions that may not match.
  EXPECT_TRUE(changes[0].resync);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM runs WHERE run_id = 'full' AND deleted_at IS NOT NULL"), 1)
      << "rolled back";
  EXPECT_TRUE(notices_.empty());

  EXPECT_EQ(restore("last").outcome(), kApplied);
  EXPECT_EQ(version_of("last"), 9223372036854775807);
}

TEST_F(TrashRestoreTest, RestoreOfABusyRunIsNotAttempted) {
  seed({.run_id = "r", .ordinal = 1, .deleted = at_ms(kNow - kDay)});
  // The hold stays in place for the whole test, so the restore has to run out its 15 s wait.
  auto held = hold_shared({RunKey{"p", "r"}});
  nolt::RestoreRunRequest r;
  r.set_project_id("p");
  r.set_run_id("r");
  std::optional<nolt::StatusResult<nolt::RestoreRunResponse>> answer;
  spawn(apply_restore_run(stores_, r), answer);
  poll();
  clock_->advance(15s);
  run_until(answer);
  ASSERT_TRUE(*answer);
  EXPECT_EQ((*answer)->outcome(), kFailed);
  EXPECT_EQ((*answer)->error(), "run is busy; restore was not attempted");
  // Nothing was attempted, so not even a resync is sent, unlike after an internal error.
  EXPECT_TRUE(published().empty());

  // No run id is set. This is an error of the call itself, while a busy run is an answer with a
  // failed outcome.
  nolt::RestoreRunRequest bad;
  bad.set_project_id("p");
  auto refused = block_on(apply_restore_run(stores_, bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "project_id and run_id are required");
}

TEST_F(TrashRestoreTest, ThroughTheServiceFailuresAreLoggedInsideTheRequestSpan) {
  // Trashing needs a live run and restoring a trashed one, so that both calls reach the update on
  // which the trigger fails.
  seed({.run_id = "bad_live", .ordinal = 1});
  seed({.run_id = "bad_trashed", .ordinal = 2, .deleted = at_ms(kNow - kDay)});
  run("CREATE FUNCTION fail_bad() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " IF NEW.run_id LIKE 'bad%' THEN RAISE EXCEPTION 'injected'; END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER fail_bad BEFORE UPDATE ON runs FOR EACH ROW EXECUTE FUNCTION fail_bad()");
  // The service serves the run writes only beside a ClickHouse store, which these never reach.
  auto store = clickhouse::build_clickhouse_client(io_.get_executor(), clickhouse::Transport{},
                                                   "http://127.0.0.1:9", "default", "");
  ASSERT_TRUE(store) << store.error().to_string();
  // Set before the service is built, since stores_ is handed to its constructor.
  stores_.store = std::move(*store);
  auto service = std::make_shared<rpc::ServiceState>(
      std::make_shared<lifecycle::LifecycleBarrier>(), local::new_activity_tracker(true),
      stores_.versions, rpc::RpcInstruments{}, stores_);

  struct Case {
    std::string_view span;
    std::function<void()> call;
    std::string_view logged;  // how the failure's message starts
    // The request in its short text form, as the span's field must hold it.
    std::string request;
  };
  nolt::RestoreRunRequest restore;
  restore.set_project_id("p");
  restore.set_run_id("bad_trashed");
  const Case cases[] = {
      {"trash_runs",
       [&] {
         // The answer is ignored: the log is what this test looks at.
         block_on(service->trash_runs({{}, {}, trash_request({"bad_live"})}));
       },
       "TrashRuns internal chunk failed: ", R"(project_id: "p" run_ids: "bad_live")"},
      {"restore_run",
       [&] {
         block_on(service->restore_run({{}, {}, restore}));
       },
       "RestoreRun failed: ", R"(project_id: "p" run_id: "bad_trashed")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.span);
    // A new capture for each case, so its events come from this call and the line logged after it.
    nolt::log::ScopedCapture capture;
    c.call();
    // Logged once the call is over. It must carry no span, which shows that the method's span does
    // not outlive the call.
    NOLT_LOG(info, "nolt_server::query", "after the call");
    auto events = capture.events();
    // Exactly two: the failure, logged once, and the line above.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].message.starts_with(c.logged)) << events[0].message;
    ASSERT_EQ(events[0].spans.size(), 1u);
    EXPECT_EQ(events[0].spans[0].name, c.span);
    EXPECT_EQ(events[0].spans[0].field("request"), c.request);
    EXPECT_TRUE(events[1].spans.empty());
  }
}

}  // namespace
}  // namespace nolt_server::query
