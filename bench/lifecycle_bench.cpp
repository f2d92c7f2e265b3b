// The run-lifecycle handlers beside BM_PgCreateRun (the bare creation transaction), on the same
// private PostgreSQL cluster: InitRun with the watchdog notifier enabled and delivering to a live
// watchdog peer; TrashRuns of one 256-run chunk against that chunk's bare statements; and a
// notice to a hung watchdog whose queue is full against a bare try_send on a full channel (with
// the drop's WARN line filtered out, as the log filter can, and written to stdout).
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/pg_store.h"
#include "common/async/runtime.h"
#include "common/core/log.h"
#include "nolt-server/src/notifier/notifier.h"
#include "nolt-server/src/pg/co_try.h"
#include "nolt-server/src/pg/params.h"
#include "nolt-server/src/pg/snapshots.h"
#include "nolt-server/src/query/run_writes.h"
#include "nolt-server/src/query/trash_runs.h"
#include "nolt-server/src/query/trash_statements.h"
#include "nolt-server/tests/support/watchdog_peer.h"

namespace {

namespace asio = boost::asio;
namespace pg = nolt_server::pg;
namespace query = nolt_server::query;
namespace notifier = nolt_server::notifier;

using nolt_bench::PgStore;
using nolt_bench::run_to_end;

constexpr int kChunk = 256;

query::QueryStores bench_stores(const PgStore& store) {
  query::QueryStores stores;
  stores.locks = nolt_server::new_lifecycle_locks();
  stores.pool = store.pool;
  return stores;
}

nolt::NotifyRunLifecycleRequest sample_notice() {
  nolt::NotifyRunLifecycleRequest n;
  n.set_event(nolt::RUN_LIFECYCLE_EVENT_INITIALIZED);
  n.set_project_id("p");
  n.set_run_id("run-000001");
  n.set_run_name("bench");
  return n;
}

// A watchdog peer and a notifier delivering to it on a runtime of its own.
struct Watchdog {
  explicit Watchdog(std::string modes, std::chrono::milliseconds rpc_timeout)
      : peer(std::move(modes)), runtime(std::move(*nolt::Runtime::start({.worker_threads = 1}))) {
    notifier = notifier::start_watchdog_notifier(runtime->executor(), peer.url(),
                                                 {.rpc_timeout = rpc_timeout, .metrics = &metrics});
  }
  uint64_t dropped(std::string_view reason) {
    return metrics.counter("vadr2_watchdog_notify_dropped_total", {{"reason", reason}}).value();
  }
  nolt_server::testing::WatchdogPeer peer;
  nolt::metrics::Registry metrics;
  std::unique_ptr<nolt::Runtime> runtime;
  std::shared_ptr<const notifier::WatchdogNotifier> notifier;
};

// Argument 1: the notifier delivers every notice to a live peer; 0: no watchdog (the handler
// alone, to tell its own cost from the notifier's).
void BM_LifecycleInitRunNotified(benchmark::State& state) {
  PgStore store;
  if (!store.open(state)) return;
  std::optional<Watchdog> watchdog;
  query::QueryStores stores = bench_stores(store);
  if (state.range(0) != 0) {
    watchdog.emplace("ok", std::chrono::seconds(5));
    stores.notify = [n = watchdog->notifier](nolt::NotifyRunLifecycleRequest notice) {
      notifier::notify_run_lifecycle(*n, std::move(notice));
    };
  }
  nolt::InitRunRequest request;
  request.set_project_id("p");
  request.set_run_name("bench");
  int64_t n = 0;
  for (auto _ : state) {
    request.set_run_id("run-" + std::to_string(++n));
    auto created = run_to_end(store.io, query::init_run(stores, request));
    if (!created) return state.SkipWithError(created.error().message.c_str());
  }
  state.counters["transactions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (!watchdog) return;
  const uint64_t full = watchdog->dropped("full");
  const auto delivered = watchdog->peer.wait_for(n - full, std::chrono::seconds(10));
  state.counters["delivered"] = static_cast<double>(delivered.size());
  state.counters["dropped_full"] = static_cast<double>(full);
}
BENCHMARK(BM_LifecycleInitRunNotified)->Arg(1)->Arg(0)->UseRealTime();

// 256 live runs, untrashed again before each iteration (outside the timing).
bool seed_chunk(benchmark::State& state, PgStore& store, std::vector<std::string>& ids) {
  auto seeded = nolt::test::exec(
      store.db->url(), fmt::format("INSERT INTO projects (project_id) VALUES ('p');"
                                   "INSERT INTO runs (project_id, run_id, run_name, ordinal)"
                                   " SELECT 'p', 'r' || n, 'n', n FROM generate_series(1, {}) AS n",
                                   kChunk));
  if (!seeded) state.SkipWithError(seeded.error().to_string().c_str());
  for (int i = 1; i <= kChunk; ++i) ids.push_back("r" + std::to_string(i));
  return static_cast<bool>(seeded);
}
bool untrash(benchmark::State& state, PgStore& store) {
  state.PauseTiming();
  auto reset = nolt::test::exec(store.db->url(), "UPDATE runs SET deleted_at = NULL");
  state.ResumeTiming();
  if (!reset) state.SkipWithError(reset.error().to_string().c_str());
  return static_cast<bool>(reset);
}

void BM_LifecycleTrashRunsChunk256(benchmark::State& state) {
  PgStore store;
  std::vector<std::string> ids;
  if (!store.open(state) || !seed_chunk(state, store, ids)) return;
  query::QueryStores stores = bench_stores(store);
  nolt::TrashRunsRequest request;
  request.set_project_id("p");
  for (const auto& id : ids) request.add_run_ids(id);
  for (auto _ : state) {
    if (!untrash(state, store)) return;
    auto answer = run_to_end(store.io, query::apply_trash_runs(stores, request));
    if (!answer || answer->results_size() != kChunk ||
        answer->results(0).outcome() != nolt::LIFECYCLE_OUTCOME_APPLIED) {
      return state.SkipWithError("TrashRuns failed");
    }
  }
  state.counters["chunks/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LifecycleTrashRunsChunk256)->UseRealTime();

// The chunk's transaction alone: BEGIN, the row lock, the clock, the trash update, the two
// version bumps, the tombstone lookup, COMMIT.
asio::awaitable<nolt::Result<void>> bare_chunk(pg::Pool& pool, const std::vector<std::string>& ids,
                                               const std::vector<std::optional<int64_t>>& pending) {
  using namespace query::trash_sql;
  const std::string project = "p";
  const auto chunk = pg::Params::of(project, pg::text_array(ids));
  PG_CO_LET(tx, pool.begin());
  PG_CO_CHECK(tx.query(lock_rows_sql(), chunk));
  PG_CO_LET(now_ms, pg::fetch_server_now_ms(tx.connection()));
  const auto update =
      pg::Params::of(project, pg::text_array(ids), now_ms, pg::bigint_array(pending));
  PG_CO_CHECK(tx.query(kTrashUpdate, update));
  PG_CO_CHECK(tx.query(kBumpProject, pg::Params::of(project)));
  PG_CO_CHECK(tx.query(kBumpGlobal));
  PG_CO_CHECK(tx.query(kPurgedIds, chunk));
  PG_CO_CHECK(tx.commit());
  co_return nolt::Result<void>{};
}

void BM_LifecycleTrashChunk256Bare(benchmark::State& state) {
  PgStore store;
  std::vector<std::string> ids;
  if (!store.open(state) || !seed_chunk(state, store, ids)) return;
  const std::vector<std::optional<int64_t>> pending(ids.size());
  for (auto _ : state) {
    if (!untrash(state, store)) return;
    auto done = run_to_end(store.io, bare_chunk(*store.pool, ids, pending));
    if (!done) return state.SkipWithError(done.error().to_string().c_str());
  }
  state.counters["chunks/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LifecycleTrashChunk256Bare)->UseRealTime();

// A hung watchdog holds one notice; 1024 wait behind it; every further notice is a "full" drop.
// Argument 1: the drop's WARN line is written (to stdout); 0: the log filter drops it.
void BM_LifecycleNotifyFullQueue(benchmark::State& state) {
  const bool logged = state.range(0) != 0;
  Watchdog watchdog("hang", std::chrono::hours(1));
  const auto notice = sample_notice();
  notifier::notify_run_lifecycle(*watchdog.notifier, nolt::NotifyRunLifecycleRequest(notice));
  if (watchdog.peer.wait_for(1).size() != 1) return state.SkipWithError("the peer got nothing");
  for (int i = 0; i < 1024; ++i)
    notifier::notify_run_lifecycle(*watchdog.notifier, nolt::NotifyRunLifecycleRequest(notice));
  nolt::log::install(
      {.filter = *nolt::log::Filter::parse(logged ? "info" : "info,nolt_server::notifier=error"),
       .colour = false});
  const uint64_t before = watchdog.dropped("full");
  // Both loops copy the notice once, as a producer builds one.
  for (auto _ : state)
    notifier::notify_run_lifecycle(*watchdog.notifier, nolt::NotifyRunLifecycleRequest(notice));
  nolt::log::install({.filter = nolt::log::Filter::info(), .colour = false});
  if (watchdog.dropped("full") - before != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("a notice was not dropped as full");
  }
}
BENCHMARK(BM_LifecycleNotifyFullQueue)->Arg(0)->Arg(1);

void BM_LifecycleTrySendFull(benchmark::State& state) {
  auto [tx, rx] = nolt::mpsc_channel<nolt::NotifyRunLifecycleRequest>(1);
  const auto notice = sample_notice();
  if (!tx.try_send(notice)) return state.SkipWithError("the first send failed");
  for (auto _ : state) {
    auto refused = tx.try_send(notice);
    benchmark::DoNotOptimize(refused);
  }
}
BENCHMARK(BM_LifecycleTrySendFull);

}  // namespace
