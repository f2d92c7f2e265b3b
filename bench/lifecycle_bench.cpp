// The run-lifecycle handlers beside BM_PgCreateRun (the bare creation transaction), on the same
// private PostgreSQL cluster: InitRun with the watchdog notifier enabled and delivering to a live
// watchdog (one of our transport, in process; and the Python peer of the tests); TrashRuns of one
// 256-run chunk against that chunk's bare statements; and a notice to a hung watchdog whose queue
// is full against a bare try_send on a full channel (with the drop's WARN line filtered out, as the
// log filter can, and written to stdout).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bench/pg_store.h"
#include "common/async/runtime.h"
#include "common/core/error.h"
#include "common/core/log.h"
#include "common/grpc/handlers.h"
#include "common/grpc/router.h"
#include "common/grpc/server.h"
#include "nolt-server/src/notifier/notifier.h"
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

using nolt::testing::run_io;
using nolt_bench::PgStore;

constexpr int kChunk = 256;

query::QueryStores bench_stores(const PgStore& store) {
  query::QueryStores stores;
  stores.locks = nolt_server::lifecycle::new_lifecycle_locks();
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

// A notifier delivering to `url`, on a runtime of its own.
struct Notifier {
  Notifier(const std::string& url, std::chrono::milliseconds rpc_timeout)
      : runtime(std::move(*nolt::async::Runtime::start({.worker_threads = 1}))) {
    notifier = notifier::start_watchdog_notifier(runtime->executor(), url,
                                                 {.rpc_timeout = rpc_timeout, .metrics = &metrics});
  }
  uint64_t dropped(std::string_view reason) {
    return metrics.counter("vadr2_watchdog_notify_dropped_total", {{"reason", reason}}).value();
  }
  nolt::metrics::Registry metrics;
  std::unique_ptr<nolt::async::Runtime> runtime;
  std::shared_ptr<const notifier::WatchdogNotifier> notifier;
};

// A watchdog on our own transport, on one thread: answers every notice at once and counts it. The
// Python peer switches threads some 26 times per notice on the cores PostgreSQL needs; a watchdog
// lives elsewhere, so this one keeps its own cost out of the handler's rate.
class LocalWatchdog {
 public:
  LocalWatchdog() {
    auto router = std::make_shared<nolt::grpc::Router>();
    router->add_service("nolt.WatchdogService", [this](std::shared_ptr<nolt::grpc::GrpcCall> call) {
      return nolt::grpc::serve_unary<nolt::NotifyRunLifecycleRequest, nolt::Empty>(
          std::move(call), {}, [this](auto) { return answer(); });
    });
    server_ = std::make_unique<nolt::grpc::Server>(router, nolt::grpc::ServerOptions{});
    asio::co_spawn(io_, server_->serve(acceptor_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalWatchdog() {
    io_.stop();
    thread_.join();
  }
  LocalWatchdog(const LocalWatchdog&) = delete;
  LocalWatchdog& operator=(const LocalWatchdog&) = delete;

  std::string url() const {
    return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port());
  }
  // The notices received once there are `n`, or as many as came within `limit`.
  uint64_t wait_for(uint64_t n, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (received_ < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return received_;
  }

 private:
  asio::awaitable<nolt::StatusResult<nolt::grpc::Answer<nolt::Empty>>> answer() {
    ++received_;
    co_return nolt::grpc::Answer<nolt::Empty>{};
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::unique_ptr<nolt::grpc::Server> server_;
  std::atomic<uint64_t> received_ = 0;
  std::thread thread_;
};

enum class Watchdog { none, local, python };

// InitRun with no watchdog (the handler alone, to tell its own cost from the notifier's), with
// the notifier delivering every notice to our watchdog, and to the Python peer.
void BM_LifecycleInitRunNotified(benchmark::State& state) {
  const auto watchdog = static_cast<Watchdog>(state.range(0));
  PgStore store;
  if (!store.open(state)) return;
  std::optional<LocalWatchdog> local;
  std::optional<nolt_server::testing::WatchdogPeer> python;
  std::optional<Notifier> delivery;
  if (watchdog == Watchdog::local) delivery.emplace(local.emplace().url(), std::chrono::seconds(5));
  if (watchdog == Watchdog::python)
    delivery.emplace(python.emplace("ok").url(), std::chrono::seconds(5));
  query::QueryStores stores = bench_stores(store);
  if (delivery) {
    stores.notify = [n = delivery->notifier](nolt::NotifyRunLifecycleRequest notice) {
      notifier::notify_run_lifecycle(*n, std::move(notice));
    };
  }
  nolt::InitRunRequest request;
  request.set_project_id("p");
  request.set_run_name("bench");
  int64_t n = 0;
  for (auto _ : state) {
    request.set_run_id("run-" + std::to_string(++n));
    auto created = run_io(store.io, query::init_run(stores, request));
    if (!created) return state.SkipWithError(created.error().message.c_str());
  }
  state.counters["transactions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (!delivery) return;
  const uint64_t full = delivery->dropped("full");
  const uint64_t expected = static_cast<uint64_t>(n) - full;
  const auto limit = std::chrono::seconds(10);
  const uint64_t delivered =
      local ? local->wait_for(expected, limit) : python->wait_for(expected, limit).size();
  state.counters["delivered"] = static_cast<double>(delivered);
  state.counters["dropped_full"] = static_cast<double>(full);
  if (delivered != expected) state.SkipWithError("a notice was not delivered");
}
BENCHMARK(BM_LifecycleInitRunNotified)
    ->ArgName("watchdog")
    ->Arg(static_cast<int>(Watchdog::local))
    ->Arg(static_cast<int>(Watchdog::none))
    ->Arg(static_cast<int>(Watchdog::python))
    ->UseRealTime();

// 256 live runs, untrashed again before each iteration (outside the timing).
bool seed_chunk(benchmark::State& state, PgStore& store, std::vector<std::string>& ids) {
  auto seeded = nolt::testing::exec(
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
  auto reset = nolt::testing::exec(store.db->url(), "UPDATE runs SET deleted_at = NULL");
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
    auto answer = run_io(store.io, query::apply_trash_runs(stores, request));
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
  NOLT_CO_LET(tx, pool.begin());
  NOLT_CO_CHECK(tx.query(lock_rows_sql(), chunk));
  NOLT_CO_LET(now_ms, pg::fetch_server_now_ms(tx.connection()));
  const auto update =
      pg::Params::of(project, pg::text_array(ids), now_ms, pg::bigint_array(pending));
  NOLT_CO_CHECK(tx.query(kTrashUpdate, update));
  NOLT_CO_CHECK(tx.query(kBumpProject, pg::Params::of(project)));
  NOLT_CO_CHECK(tx.query(kBumpGlobal));
  NOLT_CO_CHECK(tx.query(kPurgedIds, chunk));
  NOLT_CO_CHECK(tx.commit());
  co_return nolt::Result<void>{};
}

void BM_LifecycleTrashChunk256Bare(benchmark::State& state) {
  PgStore store;
  std::vector<std::string> ids;
  if (!store.open(state) || !seed_chunk(state, store, ids)) return;
  const std::vector<std::optional<int64_t>> pending(ids.size());
  for (auto _ : state) {
    if (!untrash(state, store)) return;
    auto done = run_io(store.io, bare_chunk(*store.pool, ids, pending));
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
  nolt_server::testing::WatchdogPeer peer("hang");
  Notifier watchdog(peer.url(), std::chrono::hours(1));
  const auto notice = sample_notice();
  notifier::notify_run_lifecycle(*watchdog.notifier, nolt::NotifyRunLifecycleRequest(notice));
  if (peer.wait_for(1).size() != 1) return state.SkipWithError("the peer got nothing");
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
  auto [tx, rx] = nolt::async::mpsc_channel<nolt::NotifyRunLifecycleRequest>(1);
  const auto notice = sample_notice();
  if (!tx.try_send(notice)) return state.SkipWithError("the first send failed");
  for (auto _ : state) {
    auto refused = tx.try_send(notice);
    benchmark::DoNotOptimize(refused);
  }
}
BENCHMARK(BM_LifecycleTrySendFull);

}  // namespace
