// The run reads on the private PostgreSQL cluster, each beside its bare statements in the same
// iteration: ListRuns of a project with 10,000 runs (the statement through pg::Pool with every
// row fetched but none decoded, then the list_runs body with decoding, status classes and the
// serialized answer), and PollVersions of 1,000 run ids (its three statements bare, then the
// body). Targets (counter body_over_bare): list_runs within 1.3x of its statement, poll_versions
// within 1.2x of its statements.
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/pg_store.h"
#include "nolt-server/src/pg/params.h"
#include "nolt-server/src/pg/run_rows.h"
#include "nolt-server/src/query/poll_versions.h"
#include "nolt-server/src/query/run_lists.h"

namespace {

namespace pg = nolt_server::pg;
namespace query = nolt_server::query;
using nolt::testing::run_io;

// 10,000 runs of project p in every status class, a tenth of them trashed (left out), and 1,000
// more ids for PollVersions, some purged.
constexpr const char* kSeed =
    "INSERT INTO projects (project_id, version) VALUES ('p', 42);"
    "INSERT INTO runs (project_id, run_id, run_name, ordinal, created_at, last_main_metric_at,"
    " last_system_metric_at, last_ingested_at, terminated_at, exit_code, deleted_at)"
    " SELECT 'p', 'run-' || n, 'training run number ' || n, n,"
    " now() - n * INTERVAL '1 second', now() - (n % 700) * INTERVAL '1 second',"
    " CASE WHEN n % 3 = 0 THEN now() - (n % 20) * INTERVAL '1 second' END,"
    " now() - (n % 650) * INTERVAL '1 second',"
    " CASE WHEN n % 5 = 0 THEN now() END, CASE WHEN n % 5 = 0 THEN n % 2 END,"
    " CASE WHEN n % 10 = 7 THEN now() - INTERVAL '1 day' END"
    " FROM generate_series(1, 11111) AS n;"
    "INSERT INTO purged_runs (project_id, run_id, terminal_version)"
    " SELECT 'p', 'purged-' || n, n FROM generate_series(1, 100) AS n;"
    "ANALYZE";
constexpr int64_t kListedRuns = 10000;  // 11111 less the 1111 trashed

struct Seeded {
  nolt_bench::PgStore store;
  query::QueryStores stores;

  bool open(benchmark::State& state) {
    if (!store.open(state)) return false;
    if (auto seeded = nolt::testing::exec(store.db->url(), kSeed); !seeded) {
      state.SkipWithError(seeded.error().to_string().c_str());
      return false;
    }
    stores = query::QueryStores{nullptr, store.pool, nullptr};
    return true;
  }
};

std::vector<std::string> poll_ids() {
  std::vector<std::string> ids;
  for (int i = 1; i <= 900; ++i) ids.push_back("run-" + std::to_string(i * 11));
  for (int i = 1; i <= 100; ++i) ids.push_back("purged-" + std::to_string(i));
  return ids;
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each iteration runs the bare statements, then the body, so both see the same load; the
// benchmark's time is the body's, the counters give both means and their ratio.
struct Pair {
  double bare_ms = 0, body_ms = 0;
  std::string wire;

  // The body ends with its answer serialized, as the transport would.
  void body_done(benchmark::State& state, const google::protobuf::Message& answer,
                 Clock::time_point start) {
    answer.SerializeToString(&wire);
    benchmark::DoNotOptimize(wire);
    double body = ms_since(start);
    body_ms += body;
    state.SetIterationTime(body / 1000.0);
  }
  void report(benchmark::State& state) const {
    auto n = static_cast<double>(state.iterations());
    state.counters["bare_ms"] = bare_ms / n;
    state.counters["body_ms"] = body_ms / n;
    state.counters["body_over_bare"] = body_ms / bare_ms;
  }
};

void BM_ListRuns10000(benchmark::State& state) {
  Seeded s;
  if (!s.open(state)) return;
  pg::Params params = pg::Params::of("p");
  Pair pair;
  for (auto _ : state) {
    auto start = Clock::now();
    auto rows =
        run_io(s.store.io, s.store.pool->query(query::list_runs_sql(), params, pg::Format::binary));
    if (!rows || static_cast<int64_t>(rows->size()) != kListedRuns) {
      return state.SkipWithError("the statement failed");
    }
    benchmark::DoNotOptimize(rows);
    pair.bare_ms += ms_since(start);

    start = Clock::now();
    nolt::ListRunsRequest request;
    request.set_project_id("p");
    auto answer = run_io(s.store.io, query::list_runs(s.stores, std::move(request)));
    if (!answer) return state.SkipWithError(answer.error().message.c_str());
    if (answer->runs_size() != kListedRuns) return state.SkipWithError("runs missing");
    pair.body_done(state, *answer, start);
  }
  pair.report(state);
  state.SetItemsProcessed(state.iterations() * kListedRuns);
}
BENCHMARK(BM_ListRuns10000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_PollVersions1000(benchmark::State& state) {
  Seeded s;
  if (!s.open(state)) return;
  const std::vector<std::string> ids = poll_ids();
  nolt::PollVersionsRequest asked;
  asked.set_project_id("p");
  for (const auto& id : ids) asked.add_run_ids(id);
  Pair pair;
  for (auto _ : state) {
    auto start = Clock::now();
    auto global = run_io(s.store.io, s.store.pool->query(query::kGlobalVersionSql));
    auto project =
        run_io(s.store.io, s.store.pool->query(query::kProjectVersionSql, pg::Params::of("p")));
    auto runs =
        run_io(s.store.io,
               s.store.pool->query(query::kRunVersionsSql,
                                   pg::Params::of("p", pg::text_array(ids), pg::TRASH_RETENTION_MS,
                                                  query::kLastBumpableVersion)));
    if (!global || !project || !runs || runs->size() != ids.size()) {
      return state.SkipWithError("a statement failed");
    }
    benchmark::DoNotOptimize(runs);
    pair.bare_ms += ms_since(start);

    nolt::PollVersionsRequest request = asked;  // the decoded request, as the frame hands it over
    start = Clock::now();
    auto answer = run_io(s.store.io, query::poll_versions(s.stores, std::move(request)));
    if (!answer) return state.SkipWithError(answer.error().message.c_str());
    if (answer->run_versions_size() != static_cast<int>(ids.size())) {
      return state.SkipWithError("run versions missing");
    }
    pair.body_done(state, *answer, start);
  }
  pair.report(state);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ids.size()));
}
BENCHMARK(BM_PollVersions1000)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

}  // namespace
