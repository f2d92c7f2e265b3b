// The bulk import lane on loopback: 1,000,000 points streamed through ImportMetricsBidi (grpc++
// client, the server's native gRPC listener in this process, default cut of 250000 points) into
// the ClickHouse stand-in, against insert_metric_points of the same rows straight from this
// process, each on freshly truncated tables in the same run. Counters: points per second of both
// and their ratio; fails when a point is missing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bench/pg_cluster.h"
#include "common/async/runtime.h"
#include "common/async/semaphore.h"
#include "common/testing/clickhouse_standin.h"
#include "common/testing/pg_fixture.h"
#include "common/testing/ports.h"
#include "nolt-server/src/bulk_import/import_config.h"
#include "nolt-server/src/clickhouse/fetch.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "nolt-server/src/clickhouse/schema.h"
#include "nolt-server/src/clickhouse/store.h"
#include "nolt-server/src/http_transport/origin_policy.h"
#include "nolt-server/src/ingest/point_conversion.h"
#include "nolt-server/src/pg/pool.h"
#include "nolt-server/src/pg/schema.h"
#include "nolt-server/src/rpc/native_grpc.h"
#include "nolt-server/src/rpc/service_state.h"
#include "proto/nolt.grpc.pb.h"

namespace {

using namespace nolt_server;
using Clock = std::chrono::steady_clock;
constexpr int kPoints = 1'000'000;
// Has to divide kPoints, here into 100 batches: a remainder would never be generated, and the
// check for missing points would fail.
constexpr int kPerBatch = 10'000;

std::vector<nolt::MetricsBatch> batches() {
  std::vector<nolt::MetricsBatch> out;
  for (int b = 0; b < kPoints / kPerBatch; ++b) {
    nolt::MetricsBatch batch;
    batch.set_project_id("p");
    batch.set_run_id("r");
    for (int i = 0; i < kPerBatch; ++i) {
      // n numbers the points across all batches. For b = 3 and i = 25 it is 30025: metric_5, step
      // 3002, timestamp 1,700,000,030,025 and value 15012.5. Each of the ten metrics thus gets
      // steps 0 to 99,999 once, and no two points share a timestamp.
      int n = b * kPerBatch + i;
      auto* p = batch.add_points();
      p->set_metric_name(fmt::format("train/metric_{}", n % 10));
      p->set_step(n / 10);
      p->set_timestamp_ms(1'700'000'000'000 + n);
      p->set_value(static_cast<float>(n) * 0.5f);
    }
    out.push_back(std::move(batch));
  }
  return out;
}

void BM_ImportLane(benchmark::State& state) {
  if (!nolt_bench::Cluster::get().ok()) return state.SkipWithError("no PostgreSQL cluster");
  auto rt = nolt::async::Runtime::start({.worker_threads = 4});
  if (!rt) return state.SkipWithError(rt.error().to_string().c_str());
  auto& runtime = **rt;
  // Runs a coroutine on the runtime and blocks this thread until it ends. The outer result tells
  // whether the task was joined, and a lost one throws; the inner one is the work's own result,
  // left to the caller to check.
  auto run = [&](auto work) {
    auto r = runtime.block_on(runtime.spawn(std::move(work)).join());
    if (!r) throw std::runtime_error("task lost");
    return std::move(*r);
  };
  auto db = nolt::testing::fresh_database();
  if (!db) return state.SkipWithError(db.error().to_string().c_str());
  auto standin = nolt::testing::ClickHouseStandin::start();
  if (!standin) return state.SkipWithError(standin.error().to_string().c_str());
  auto pool = run(pg::connect_postgres_pool(db->url(), pg::PoolOptions{}));
  if (!pool) return state.SkipWithError(pool.error().to_string().c_str());
  // The tables must exist before the project and run that the batches name are inserted below.
  if (!run(pg::ensure_postgres_schema(**pool))) return state.SkipWithError("PostgreSQL schema");
  (void)nolt::testing::exec(db->url(),
                            "INSERT INTO projects (project_id) VALUES ('p');"
                            "INSERT INTO runs (project_id, run_id, run_name, ordinal)"
                            " VALUES ('p', 'r', 'r', 1)");
  auto store =
      clickhouse::build_clickhouse_client(runtime.executor(), clickhouse::Transport{},
                                          standin->url(), standin->user(), standin->password());
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  // The loop truncates and counts vadr2.metrics, so the schema has to be in place before it
  // starts.
  if (!run(clickhouse::ensure_clickhouse_schema((*store)->client))) {
    return state.SkipWithError("ClickHouse schema");
  }
  auto locks = lifecycle::new_lifecycle_locks();
  auto tracker = local::new_activity_tracker(false);
  auto lane = std::make_shared<bulk_import::ImportLaneConfig>();
  lane->enabled = true;
  // The benchmark's argument. The input is four cuts' worth at 250000 and a single one at 1000000.
  lane->cut_rows = static_cast<std::uint64_t>(state.range(0));
  // There are as many permits as the config's own concurrency, which is left at its default.
  lane->insert_permits = nolt::async::Semaphore::create(lane->concurrency);
  lane->store = *store;
  lane->pool = *pool;
  lane->locks = locks;
  lane->tracker = tracker;
  lane->executor = runtime.executor();
  // The service gets the same activity tracker as the lane.
  auto service =
      std::make_shared<rpc::ServiceState>(std::make_shared<lifecycle::LifecycleBarrier>(), tracker,
                                          websocket::new_ws_push_channel(), rpc::RpcInstruments{});
  service->set_import_lane(lane);
  const uint16_t port = nolt::testing::free_port();
  auto policy = http_transport::parse_origin_policy(http_transport::kHostedDefaultOrigins);
  rpc::HostedGrpcSetup setup{
      startup::SocketAddress(boost::asio::ip::make_address("127.0.0.1"), port),
      std::make_shared<const http_transport::BrowserOriginPolicy>(std::move(*policy))};
  auto listener = runtime.spawn(serve_native_grpc(std::move(setup), service, runtime.executor()));
  auto channel =
      grpc::CreateChannel(fmt::format("127.0.0.1:{}", port), grpc::InsecureChannelCredentials());
  // The listener was only spawned, so it may not have bound its port yet. Waiting here also keeps
  // the connection setup out of the first timed iteration.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30))) {
    return state.SkipWithError("the listener did not come up");
  }
  auto stub = nolt::Nolt::NewStub(channel);

  const auto input = batches();
  // The rows for the direct insert are converted once, before any timing. The direct time is
  // therefore the insert alone, while the lane's time covers everything from the client's first
  // write on.
  std::vector<clickhouse::MetricRow> rows;
  rows.reserve(kPoints);
  // Each batch is copied because the conversion takes mutable points, while input must stay whole
  // for the lane to send in every iteration.
  for (auto b : input) {
    std::uint64_t skipped = 0;
    for (auto& p : *b.mutable_points()) {
      if (auto row = ingest::convert_metric_point(p, "p", "r", skipped))
        rows.push_back(std::move(*row));
    }
  }
  // A failed query counts as 0 rows, so it ends the benchmark as missing points instead of passing
  // unnoticed.
  auto stored = [&]() -> uint64_t {
    auto got = run(clickhouse::fetch_one<clickhouse::SingleU64>(
        (*store)->client, "SELECT count() AS val FROM vadr2.metrics"));
    return got ? got->val : 0;
  };
  auto truncate = [&] { return run((*store)->client.query("TRUNCATE TABLE vadr2.metrics")); };

  double lane_total = 0, direct_total = 0;
  for (auto _ : state) {
    // Emptied before the clock starts, so that stored() sees this iteration's points alone and the
    // truncation is not timed.
    truncate();
    auto t0 = Clock::now();
    grpc::ClientContext ctx;
    auto rw = stub->ImportMetricsBidi(&ctx);
    // All batches are written before the first ack is read.
    for (const auto& b : input) rw->Write(b);
    rw->WritesDone();
    nolt::IngestAck ack;
    // Each ack replaces the one before, so the last is taken as the total for the stream and must
    // equal kPoints.
    uint64_t last = 0;
    while (rw->Read(&ack)) last = ack.accepted_points();
    // Finish comes after Read has returned false, and the clock stops after it, so the lane's time
    // includes its last ack and the final status.
    auto status = rw->Finish();
    double lane_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!status.ok()) return state.SkipWithError(status.error_message().c_str());
    // The acks and the table are checked separately: a point acknowledged but not stored fails
    // here too.
    if (last != kPoints || stored() != kPoints) return state.SkipWithError("points missing");

    truncate();
    auto t1 = Clock::now();
    auto direct = run(
        clickhouse::insert_metric_points((*store)->client, rows, std::chrono::seconds(120), true));
    double direct_s = std::chrono::duration<double>(Clock::now() - t1).count();
    if (!direct) return state.SkipWithError(direct.error().to_string().c_str());
    // Only the lane's time becomes the iteration time. The direct insert shows in the counters
    // alone.
    state.SetIterationTime(lane_s);
    lane_total += lane_s;
    direct_total += direct_s;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["lane_points_per_s"] = kPoints * n / lane_total;
  state.counters["direct_points_per_s"] = kPoints * n / direct_total;
  // Both sides move the same points, so the throughput ratio is the inverse of the time ratio: 4 s
  // for the lane against 3 s direct gives 0.75.
  state.counters["lane_over_direct_throughput"] = direct_total / lane_total;
  // The listener and the pool use the runtime, so they are ended before it stops.
  listener.abort();
  (*pool)->close();
  runtime.stop();
}
// Manual time is needed because an iteration also holds truncations, the count and the direct
// insert, which are not part of the lane.
BENCHMARK(BM_ImportLane)
    ->Arg(250000)
    ->Arg(1000000)
    ->ArgName("cut_rows")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
