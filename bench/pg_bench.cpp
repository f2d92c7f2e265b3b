// The run metadata store against a private PostgreSQL cluster (started for this process with the
// test fixture's script): the state lookup of 1000 runs, which is one statement, and the run
// creation transaction. Reports statements per second.
#include <benchmark/benchmark.h>

#include "bench/pg_store.h"
#include "nolt-server/src/pg/run_init.h"
#include "nolt-server/src/pg/run_rows.h"

namespace {

namespace asio = boost::asio;
namespace pg = nolt_server::pg;

// The statements of one creation of a new run in an existing project: BEGIN, the project
// insert, its lock, the run-id claim, the run lock, the tombstone check, the ordinal, the run
// insert, the project bump, the read-back, the clock, the epoch and COMMIT.
constexpr int kStatementsPerCreation = 13;

using nolt::testing::run_io;
using Store = nolt_bench::PgStore;

void BM_PgLookupRunStates1000(benchmark::State& state) {
  Store store;
  if (!store.open(state)) return;
  auto seeded =
      nolt::testing::exec(store.db->url(),
                          "INSERT INTO projects (project_id) VALUES ('p');"
                          "INSERT INTO runs (project_id, run_id, run_name, ordinal)"
                          " SELECT 'p', 'r' || n, 'n', n FROM generate_series(1, 1000) AS n;"
                          "UPDATE runs SET deleted_at = NOW() WHERE ordinal % 10 = 0");
  if (!seeded) return state.SkipWithError(seeded.error().to_string().c_str());
  std::vector<nolt_server::RunKey> keys;
  for (int i = 1; i <= 1000; ++i) keys.push_back({"p", "r" + std::to_string(i)});
  for (auto _ : state) {
    auto states = run_io(store.io, pg::lookup_run_states(*store.pool, keys));
    if (!states || states->size() != keys.size()) {
      return state.SkipWithError("lookup failed");
    }
  }
  state.counters["statements/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_PgLookupRunStates1000)->UseRealTime();

void BM_PgCreateRun(benchmark::State& state) {
  Store store;
  if (!store.open(state)) return;
  auto push = nolt_server::websocket::new_ws_push_channel();
  int64_t n = 0;
  for (auto _ : state) {
    nolt_server::RunKey key{"p", "run-" + std::to_string(++n)};
    auto created = run_io(
        store.io, pg::create_or_resume_run_locked(*store.pool, push, key, "bench", std::nullopt));
    if (!created) return state.SkipWithError("run creation failed");
  }
  state.counters["statements/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kStatementsPerCreation),
                         benchmark::Counter::kIsRate);
  state.counters["transactions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PgCreateRun)->UseRealTime();

}  // namespace
