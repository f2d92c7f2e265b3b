// How far each run-lifecycle method moves the project version (and the global one), one table of
// calls on seeded runs: +1 per successful create, resume, import, rename, terminate, restore and
// trashing chunk; nothing for refusals, unchanged names and chunks that trash nothing. The counts
// are taken on runs outside the status watcher's live set; its next tick adds one bump for a new
// live run and none for runs that never entered the set.
#include <functional>

#include <gtest/gtest.h>

#include "nolt-server/src/query/restore_run.h"
#include "nolt-server/src/query/run_writes.h"
#include "nolt-server/src/query/status_watcher.h"
#include "nolt-server/src/query/trash_runs.h"
#include "nolt-server/tests/lifecycle_writes_support.h"

namespace nolt_server::query {
namespace {

using testing::at_ms;
using testing::kDay;
using testing::kNow;

class LifecycleVersionsTest : public testing::LifecycleWritesTest {
 public:  // the case table's calls reach them
  void SetUp() override {
    LifecycleWritesTest::SetUp();
    // 'done' and the bulk runs ended: outside the live set. 'trashed' is in the Trash.
    seed({.run_id = "done", .ordinal = 1, .terminated = at_ms(kNow - kDay), .exit_code = 0});
    seed({.run_id = "trashed", .ordinal = 2, .deleted = at_ms(kNow - kDay)});
    run("INSERT INTO runs (project_id, run_id, run_name, ordinal, exit_code, terminated_at)"
        " SELECT 'p', 'b' || i, 'n', i + 10, 0, now() FROM generate_series(0, 299) AS i");
    run("INSERT INTO run_ids (run_id, project_id) SELECT run_id, project_id FROM runs");
    run("UPDATE projects SET next_run_ordinal = 400");
    stores_.import_enabled = true;
  }
  int64_t project_version(const std::string& project = "p") {
    auto v = value("SELECT version FROM projects WHERE project_id = '" + project + "'");
    return v.empty() ? 0 : std::stoll(v);
  }
  int64_t global_version() { return scalar("SELECT version FROM global_seq WHERE id = 1"); }

  void init(std::string project, std::string run) {
    nolt::InitRunRequest r;
    r.set_project_id(std::move(project));
    r.set_run_id(std::move(run));
    r.set_run_name("n");
    block_on(init_run(stores_, r));
  }
  void import(std::string run) {
    nolt::ImportRunRequest r;
    r.set_project_id("p");
    r.set_run_id(std::move(run));
    r.set_run_name("n");
    r.set_created_at_ms(kNow - kDay);
    block_on(import_run(stores_, r));
  }
  void rename(std::string run, std::string name) {
    nolt::RenameRunRequest r;
    r.set_project_id("p");
    r.set_run_id(std::move(run));
    r.set_run_name(std::move(name));
    block_on(rename_run(stores_, r));
  }
  void terminate(std::string run) {
    nolt::TerminateRunRequest r;
    r.set_project_id("p");
    r.set_run_id(std::move(run));
    r.set_exit_code(3);
    block_on(terminate_run(stores_, r));
  }
  void trash(std::vector<std::string> ids) {
    nolt::TrashRunsRequest r;
    r.set_project_id("p");
    for (auto& id : ids) r.add_run_ids(std::move(id));
    block_on(apply_trash_runs(stores_, r));
  }
  void restore(std::string run) {
    nolt::RestoreRunRequest r;
    r.set_project_id("p");
    r.set_run_id(std::move(run));
    block_on(apply_restore_run(stores_, r));
  }
  static std::vector<std::string> bulk(int from, int to) {
    std::vector<std::string> ids;
    for (int i = from; i < to; ++i) ids.push_back("b" + std::to_string(i));
    return ids;
  }
};

TEST_F(LifecycleVersionsTest, BumpsPerMethod) {
  using Self = LifecycleVersionsTest;
  struct Case {
    std::string what;
    std::function<void(Self&)> call;
    int64_t project = 0;  // the bump of project 'p'
    int64_t global = 0;
  } cases[] = {
      {"InitRun of a new run", [](Self& t) { t.init("p", "fresh"); }, 1, 0},
      {"InitRun resuming it", [](Self& t) { t.init("p", "fresh"); }, 1, 0},
      {"InitRun resuming an ended run", [](Self& t) { t.init("p", "done"); }, 1, 0},
      {"InitRun refused (Trashed)", [](Self& t) { t.init("p", "trashed"); }, 0, 0},
      {"InitRun in a new project", [](Self& t) { t.init("q", "other"); }, 0, 1},
      {"ImportRun of a new run", [](Self& t) { t.import("imported"); }, 1, 0},
      {"ImportRun of an existing active run", [](Self& t) { t.import("imported"); }, 1, 0},
      {"RenameRun to a new name", [](Self& t) { t.rename("b0", "renamed"); }, 1, 0},
      {"RenameRun to the same name", [](Self& t) { t.rename("b0", "renamed"); }, 0, 0},
      {"TerminateRun", [](Self& t) { t.terminate("b1"); }, 1, 0},
      {"TerminateRun again", [](Self& t) { t.terminate("b1"); }, 1, 0},
      {"TerminateRun refused (Trashed)", [](Self& t) { t.terminate("trashed"); }, 0, 0},
      {"TrashRuns of one run", [](Self& t) { t.trash({"b2"}); }, 1, 1},
      {"TrashRuns of 297 runs: two chunks", [](Self& t) { t.trash(bulk(3, 300)); }, 2, 2},
      {"TrashRuns of trashed and missing runs",
       [](Self& t) {
         t.trash({"b2", "nope"});
       },
       0, 0},
      {"TrashRuns: a chunk of 256 trashed, one of 1 new",
       [](Self& t) {
         auto ids = bulk(3, 259);
         ids.push_back("b0");
         t.trash(ids);
       },
       1, 1},
      {"RestoreRun of a trashed run", [](Self& t) { t.restore("b2"); }, 1, 1},
      {"RestoreRun of a live run", [](Self& t) { t.restore("b2"); }, 0, 0},
  };
  for (auto& c : cases) {
    const int64_t project_before = project_version(), global_before = global_version();
    c.call(*this);
    EXPECT_EQ(project_version() - project_before, c.project) << c.what;
    EXPECT_EQ(global_version() - global_before, c.global) << c.what;
  }
  EXPECT_EQ(project_version("q"), 1) << "a new project starts at version 1";
}

// The watcher's baseline, then: a run created by InitRun enters the live set and its project is
// bumped once more on the next tick; a run that ended before any tick bumps nothing.
TEST_F(LifecycleVersionsTest, WatcherBumpsANewLiveRunsProjectOnItsNextTick) {
  RunStatusWatcher watcher(pg_status_watcher_store(shared_pool()), stores_.versions);
  block_on(watcher.tick());
  EXPECT_EQ(project_version(), 0) << "the baseline bumps nothing";

  init("p", "fresh");
  EXPECT_EQ(project_version(), 1);
  block_on(watcher.tick());
  EXPECT_EQ(project_version(), 2) << "the new live run's project is bumped on the next tick";
  block_on(watcher.tick());
  EXPECT_EQ(project_version(), 2) << "an unchanged class bumps nothing";

  terminate("b5");  // never in the live set
  EXPECT_EQ(project_version(), 3);
  block_on(watcher.tick());
  EXPECT_EQ(project_version(), 3);
}

}  // namespace
}  // namespace nolt_server::query
