// The reaper's purge pass against the bare statements it wraps, on one private PostgreSQL
// cluster and the ClickHouse stand-in, reseeded identically before each timed half: N projects
// of M expired runs, 1000 points per run in both point tables. The pass (claims, fence, counts,
// checks, one synchronous ALTER ... DELETE per table and project, tombstones, run rows) is
// timed against, per project, the two ALTER ... DELETE with mutations_sync = 2, the tombstone
// INSERT and the DELETE over UNNEST. Counters: pass and bare seconds, their ratio, and the
// ClickHouse statements of the pass per project group (the same for 1 run and for 100).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/pg_cluster.h"
#include "common/async/runtime.h"
#include "common/testing/clickhouse_standin.h"
#include "common/testing/pg_fixture.h"
#include "nolt-server/src/clickhouse/literal.h"
#include "nolt-server/src/clickhouse/schema.h"
#include "nolt-server/src/clickhouse/store.h"
#include "nolt-server/src/deletion/purge_pass.h"
#include "nolt-server/src/pg/params.h"
#include "nolt-server/src/pg/pool.h"
#include "nolt-server/src/pg/schema.h"

namespace {

namespace asio = boost::asio;
using namespace nolt_server;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Members are destroyed in reverse order, so the store and the pool go before the databases they
// talk to, and the runtime whose executor they use goes last. Keep runtime first when adding
// members.
struct Stack {
  std::unique_ptr<nolt::async::Runtime> runtime;
  std::optional<nolt::testing::TestDatabase> db;
  std::optional<nolt::testing::ClickHouseStandin> standin;
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<clickhouse::ClickHouseStore> store;
  std::string error;

  // Blocks the calling thread until the task has finished on the runtime's workers, so it belongs
  // on the benchmark's thread and not inside a task. An empty join result becomes an exception,
  // since an arbitrary T has no value that could stand for failure.
  template <typename T>
  T run(asio::awaitable<T> work) {
    auto r = runtime->block_on(runtime->spawn(std::move(work)).join());
    if (!r) throw std::runtime_error("task lost");
    return std::move(*r);
  }
  // Returns false so that a caller can record the reason and leave in one statement.
  bool fail(std::string e) {
    error = std::move(e);
    return false;
  }
  // The order matters: run() needs the runtime, the pool needs the database URL, and each schema
  // step needs its client. When a step fails, what was already built stays in the members and is
  // released with the Stack.
  bool start() {
    auto rt = nolt::async::Runtime::start({.worker_threads = 4});
    if (!rt) return fail(rt.error().to_string());
    runtime = std::move(*rt);
    auto stores = nolt_bench::fresh_stores();
    if (!stores) return fail(stores.error().to_string());
    // Both stores are moved into members because the local FreshStores ends with this function,
    // while the pool and the client go on using the databases.
    db.emplace(std::move(stores->db));
    standin.emplace(std::move(stores->standin));
    auto p = run(pg::connect_postgres_pool(db->url(), pg::PoolOptions{}));
    if (!p) return fail(p.error().to_string());
    pool = *p;
    auto schema = run(pg::ensure_postgres_schema(*pool));
    if (!schema) return fail(schema.error().to_string());
    auto s =
        clickhouse::build_clickhouse_client(runtime->executor(), clickhouse::Transport{},
                                            standin->url(), standin->user(), standin->password());
    if (!s) return fail(s.error().to_string());
    store = *s;
    auto ch_schema = run(clickhouse::ensure_clickhouse_schema(store->client));
    if (!ch_schema) return fail(ch_schema.error().to_string());
    return true;
  }
  bool ch(std::string sql) {
    auto done = run(store->client.query(std::move(sql)));
    return done ? true : fail(done.error().to_string());
  }
  // Connects by URL instead of borrowing from the pool, so seeding does not go through the
  // connections being measured.
  bool psql(const std::string& sql) {
    auto done = nolt::testing::exec(db->url(), sql);
    return done ? true : fail(done.error().to_string());
  }
  // Identical stores before each half: projects p0.. with runs r0.., trashed 200 h ago.
  bool seed(int projects, int runs_per_project) {
    // Run ids are numbered across all projects, not from zero in each. With 10 projects of 10 runs
    // there are 100 runs, and r37 belongs to p3 because 37 / 10 is 3.
    int runs = projects * runs_per_project;
    // The chain stops at the first statement that fails, which leaves that statement's message in
    // error. The point tables derive the same ids as the run rows: with 10 runs per project,
    // number 37512 is step 512 of run r37 in project p3, and each table gets 100,000 rows.
    bool seeded =
        psql("DELETE FROM runs; DELETE FROM purged_runs; DELETE FROM projects") &&
        psql(fmt::format("INSERT INTO projects (project_id) SELECT 'p' || g FROM "
                         "generate_series(0, {}) g",
                         projects - 1)) &&
        psql(fmt::format(
            "INSERT INTO runs (project_id, run_id, run_name, ordinal, deleted_at) SELECT 'p' || "
            "(g / {}), 'r' || g, 'n', g + 1, now() - interval '200 hours' FROM "
            "generate_series(0, {}) g",
            runs_per_project, runs - 1)) &&
        ch("TRUNCATE TABLE vadr2.metrics") && ch("TRUNCATE TABLE vadr2.rich_metrics") &&
        ch(fmt::format("INSERT INTO vadr2.metrics (project_id, run_id, metric_name, tag, step, "
                       "timestamp_ms, value) SELECT concat('p', toString(intDiv(intDiv(number, "
                       "1000), {}))), concat('r', toString(intDiv(number, 1000))), 'loss', '', "
                       "number % 1000, 1000, 1.0 FROM numbers({})",
                       runs_per_project, runs * 1000)) &&
        ch(fmt::format("INSERT INTO vadr2.rich_metrics (project_id, run_id, metric_name, tag, "
                       "step, cdn_key, mutation_version) SELECT concat('p', "
                       "toString(intDiv(intDiv(number, 1000), {}))), concat('r', "
                       "toString(intDiv(number, 1000))), 'img', '', number % 1000, 'k', 1 FROM "
                       "numbers({})",
                       runs_per_project, runs * 1000));
    if (seeded) (void)standin->control("DELETE", "log");
    return seeded;
  }
  // Takes the number of elements in the logged JSON as the number of statements since the last
  // seed.
  size_t ch_statements() {
    auto log = standin->control("GET", "log");
    return log ? nlohmann::json::parse(*log).size() : 0;
  }

  // Handles the projects one after another, awaiting each statement before the next, so the
  // measured time is the sum of four statements per project.
  asio::awaitable<nolt::Result<void>> bare(int projects, int runs_per_project) {
    for (int p = 0; p < projects; ++p) {
      std::vector<std::string> run_ids;
      // The project id comes first because it fills the first placeholder; the run ids follow for
      // the IN list. A project of 100 runs binds 101 values.
      std::vector<clickhouse::Value> values{clickhouse::Value(fmt::format("p{}", p))};
      for (int r = 0; r < runs_per_project; ++r) {
        // Must follow the numbering of seed(): with 10 runs per project, p2 owns r20 to r29. Any
        // other formula would delete nothing and make the baseline look fast.
        run_ids.push_back(fmt::format("r{}", p * runs_per_project + r));
        values.emplace_back(run_ids.back());
      }
      for (auto table : {"vadr2.metrics", "vadr2.rich_metrics"}) {
        // Without the setting ClickHouse answers an ALTER ... DELETE before the rows are gone, and
        // the time would leave out the deletion itself.
        auto sql = clickhouse::bind(
            fmt::format("ALTER TABLE {} DELETE\nWHERE project_id = ? AND run_id IN ({})\n"
                        "SETTINGS mutations_sync = 2",
                        table, clickhouse::placeholder_list(run_ids.size())),
            values);
        NOLT_CO_CHECK(store->client.query(std::move(*sql)));
      }
      // UNNEST pairs the two arrays by position, so the project id is repeated once per run: ten
      // times p2 beside r20 to r29.
      std::vector<std::string> project_ids(run_ids.size(), fmt::format("p{}", p));
      auto arrays = pg::Params::of(pg::text_array(project_ids), pg::text_array(run_ids));
      // Has to come before the DELETE, since it reads each run's version from the runs table;
      // afterwards the join would find no rows and write no tombstones.
      NOLT_CO_CHECK(
          pool->query("INSERT INTO purged_runs (project_id, run_id, terminal_version)\n"
                      "SELECT runs.project_id, runs.run_id, runs.version + 1 FROM runs\n"
                      "JOIN UNNEST($1::TEXT[], $2::TEXT[]) AS wanted(project_id, run_id)\n"
                      "ON runs.project_id = wanted.project_id AND runs.run_id = wanted.run_id",
                      arrays));
      NOLT_CO_CHECK(pool->query(
          "DELETE FROM runs USING UNNEST($1::TEXT[], $2::TEXT[]) AS wanted(project_id, run_id)\n"
          "WHERE runs.project_id = wanted.project_id AND runs.run_id = wanted.run_id",
          arrays));
    }
    co_return nolt::Result<void>{};
  }
};

void BM_ReaperPurgePass(benchmark::State& state) {
  const int projects = static_cast<int>(state.range(0));
  const int runs_per_project = static_cast<int>(state.range(1));
  Stack s;
  if (!s.start()) return state.SkipWithError(s.error.c_str());
  auto metrics = std::make_shared<nolt::metrics::Registry>();
  // The pass is called directly below, not left to a schedule. The batch size of 100 equals the
  // largest case, 10 x 10 or 1 x 100 runs, so all runs fit one batch; the statement count at the
  // end relies on that.
  auto reaper = std::make_shared<const deletion::RunReaper>(
      deletion::RunReaper{.config = {.initial_delay = std::chrono::seconds(60),
                                     .interval = std::chrono::seconds(3600),
                                     .batch_size = 100,
                                     .enabled = true},
                          .pool = s.pool,
                          .store = s.store,
                          .locks = lifecycle::new_lifecycle_locks(),
                          .versions = websocket::new_ws_push_channel(),
                          .tracker = nullptr,
                          .clock = nolt::async::system_clock(),
                          .timings = {},
                          .metrics = metrics.get()});
  double pass_total = 0, bare_total = 0;
  size_t statements = 0;
  for (auto _ : state) {
    // Seeding stays outside both timed spans, and manual timing keeps it out of the reported time
    // too.
    if (!s.seed(projects, runs_per_project)) return state.SkipWithError(s.error.c_str());
    auto t0 = Clock::now();
    auto report = s.run(deletion::run_purge_pass(
        reaper, nolt::async::system_clock()->now() + std::chrono::seconds(1860)));
    double pass_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!report) return state.SkipWithError(report.error().to_string().c_str());
    // A pass that skipped runs would look faster than it is, so 10 projects of 10 runs must report
    // exactly 100 finalized.
    if (report->finalized != static_cast<uint64_t>(projects * runs_per_project)) {
      return state.SkipWithError("the pass did not finalize every run");
    }
    // Read before the next seed, which clears the log, and before the bare statements add theirs.
    // The value of the last iteration is the one reported.
    statements = s.ch_statements();
    // The pass has removed the expired runs and their points, so the bare half needs them put back
    // to do the same work.
    if (!s.seed(projects, runs_per_project)) return state.SkipWithError(s.error.c_str());
    auto t1 = Clock::now();
    auto bare = s.run(s.bare(projects, runs_per_project));
    double bare_s = std::chrono::duration<double>(Clock::now() - t1).count();
    if (!bare) return state.SkipWithError(bare.error().to_string().c_str());
    state.SetIterationTime(pass_s);
    pass_total += pass_s;
    bare_total += bare_s;
  }
  state.counters["pass_s"] = pass_total / static_cast<double>(state.iterations());
  state.counters["bare_s"] = bare_total / static_cast<double>(state.iterations());
  // A ratio of totals, so a longer iteration weighs more than a short one.
  state.counters["pass_over_bare"] = pass_total / bare_total;
  // The two fence statements belong to the batch, not to a group.
  state.counters["ch_statements_per_group"] =
      static_cast<double>(statements - 2) / static_cast<double>(projects);
  // The pool is closed while the runtime that serves it is still running.
  s.pool->close();
  s.runtime->stop();
}
// 10 x 10 and 1 x 100 purge the same 100 runs in ten groups or in one; 1 x 1 against 1 x 100 shows
// whether the statements per group grow with the runs. The iteration count is fixed because each
// iteration also seeds twice, which the manual time does not show.
BENCHMARK(BM_ReaperPurgePass)
    ->Args({10, 10})
    ->Args({1, 1})
    ->Args({1, 100})
    ->ArgNames({"projects", "runs_per_project"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
