// The ingest path end to end: the release nolt-server as its own process on a private PostgreSQL
// cluster and the ClickHouse stand-in (the real engine as the sink), written to by grpc++
// streams of this process. 1, 8 and 32 streams of 1000-point batches, IngestMetrics and
// IngestMetricsBidi, NOLT_FLUSH_CONCURRENCY 4 and 16. Reports points per second, the server's
// and the stand-in's CPU per point, and MetricsBatch::ParseFromString per point on the same
// bytes; fails when the acknowledged or stored points differ from what was sent. The figures are
// those of a server already warmed by a first round; that round's server CPU is reported apart.
// Beside them, the engine's own rate on the same number of rows in the same run: the stand-in
// merges the server's asynchronous inserts into buffers, and the measured round's rows are then
// inserted again directly, one engine statement per buffer of the mean size the round reached,
// one after another as the stand-in's engine runs them, timed by the engine's own time.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/metric_rows.h"
#include "bench/pg_cluster.h"
#include "bench/server_process.h"
#include "common/testing/clickhouse_standin.h"
#include "common/testing/pg_fixture.h"
#include "nolt-server/src/clickhouse/fetch.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "nolt-server/src/clickhouse/store.h"
#include "proto/nolt.grpc.pb.h"

extern char** environ;

namespace {

using nolt_bench::process_cpu_seconds;
using nolt_bench::Server;
using Clock = std::chrono::steady_clock;
constexpr int kPointsPerBatch = 1000;
constexpr int kTotalPoints = 2'000'000;

nolt::MetricsBatch make_batch(int stream, int64_t first_step) {
  nolt::MetricsBatch b;
  b.set_project_id("p");
  b.set_run_id("r");
  for (int i = 0; i < kPointsPerBatch; ++i) {
    auto* p = b.add_points();
    p->set_metric_name(fmt::format("stream/{}/loss", stream));
    p->set_step(first_step + i);
    p->set_timestamp_ms(1'700'000'000'000 + first_step + i);
    p->set_value(static_cast<float>(i) * 0.5f);
  }
  return b;
}

// Sends the batches on one stream; returns the points acknowledged (0 on a failure, whose
// status text lands in `failure`).
uint64_t write_stream(nolt::Nolt::Stub& stub, bool bidi, std::vector<nolt::MetricsBatch>& prepared,
                      std::string& failure) {
  grpc::ClientContext ctx;
  auto finished = [&](const grpc::Status& s, uint64_t acked) -> uint64_t {
    if (s.ok()) return acked;
    failure = s.error_message();
    return 0;
  };
  if (!bidi) {
    nolt::IngestAck ack;
    auto writer = stub.IngestMetrics(&ctx, &ack);
    for (auto& b : prepared) writer->Write(b);
    writer->WritesDone();
    auto status = writer->Finish();
    return finished(status, ack.accepted_points());
  }
  auto rw = stub.IngestMetricsBidi(&ctx);
  std::thread reader;
  uint64_t last = 0;
  reader = std::thread([&] {
    nolt::IngestAck ack;
    while (rw->Read(&ack)) last = ack.accepted_points();
  });
  for (auto& b : prepared) rw->Write(b);
  rw->WritesDone();
  reader.join();
  auto status = rw->Finish();
  return finished(status, last);
}

double thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The decode the server must do anyway, on the same bytes: CPU time like the server's figure
// (wall time on a loaded machine counts the waits for a core), the median of a few rounds.
double decode_cpu_ns_per_point(const std::string& bytes) {
  constexpr int kRounds = 5;
  constexpr int kDecodes = 200;
  std::vector<double> rounds;
  for (int r = 0; r < kRounds; ++r) {
    double start = thread_cpu_ns();
    for (int i = 0; i < kDecodes; ++i) {
      nolt::MetricsBatch parsed;
      benchmark::DoNotOptimize(parsed.ParseFromString(bytes));
    }
    rounds.push_back((thread_cpu_ns() - start) / (kDecodes * kPointsPerBatch));
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[kRounds / 2];
}

// The engine writes the stand-in made of the inserts in its request log: each asynchronous
// insert names how many inserts its buffer carried, an insert written alone counts 1. Beside it,
// the share of the inserts' span (first head to last answer) during which the engine was at work
// on one of those writes: what is left is the engine waiting for the next buffer.
struct EngineWrites {
  double writes = 0;
  double busy_fraction = 0;
  int64_t engine_us = 0;  // the engine's time on those writes
};
nolt::Result<EngineWrites> engine_writes(const nolt::testing::ClickHouseStandin& standin) {
  auto log = NOLT_TRY(standin.control("GET", "log"));
  EngineWrites out;
  std::set<std::pair<int64_t, int64_t>> statements;  // (engine start, engine time)
  int64_t first = std::numeric_limits<int64_t>::max(), last = 0;
  for (const auto& e : nlohmann::json::parse(log)) {
    if (e["query_kind"] != "Insert") continue;
    auto inserts = e["buffered_inserts"].get<uint64_t>();
    out.writes += inserts == 0 ? 1.0 : 1.0 / static_cast<double>(inserts);
    auto started = e["started_us"].get<int64_t>();
    first = std::min(first, started);
    last = std::max(last, started + e["elapsed_us"].get<int64_t>());
    statements.emplace(e["engine_started_us"].get<int64_t>(),
                       e["engine_elapsed_us"].get<int64_t>());
  }
  for (const auto& s : statements) out.engine_us += s.second;
  if (last > first)
    out.busy_fraction = static_cast<double>(out.engine_us) / static_cast<double>(last - first);
  return out;
}

// Rows per second of the engine taking `points` rows like the ingest's, directly (no
// asynchronous insert), in statements of `rows_per_write` rows one after another. The time is the
// engine's own, from the stand-in's log: this client's encoding and the HTTP exchange around each
// statement are no part of what the engine spends on the rows.
nolt::Result<double> engine_rows_per_s(Server& server, int64_t points, int64_t rows_per_write) {
  NOLT_TRY(server.standin->control("DELETE", "log"));
  boost::asio::io_context io;
  auto store = NOLT_TRY(nolt_server::clickhouse::build_clickhouse_client(
      io.get_executor(), nolt_server::clickhouse::Transport{}, server.standin->url(),
      server.standin->user(), server.standin->password()));
  std::vector<nolt_server::clickhouse::MetricRow> rows;
  rows.reserve(static_cast<size_t>(rows_per_write));
  for (int64_t done = 0; done < points; done += rows_per_write) {
    // Rows shaped as the ingest's batches of one stream's metric (bench/metric_rows.h has another
    // shape, which the engine takes at another rate).
    rows.clear();
    for (int64_t i = done; i < std::min(points, done + rows_per_write); ++i)
      rows.push_back({.project_id = "engine-rate",
                      .run_id = "r",
                      .metric_name = fmt::format("stream/{}/loss", i / kPointsPerBatch % 8),
                      .tag = "",
                      .step = i,
                      .timestamp_ms = 1'700'000'000'000 + i,
                      .value = static_cast<float>(i) * 0.5f});
    auto inserted =
        nolt::testing::run_io(io, nolt_server::clickhouse::insert_metric_points(
                                       store->client, rows, std::chrono::seconds(60), true));
    if (!inserted) return std::unexpected(std::move(inserted).error());
  }
  auto writes = NOLT_TRY(engine_writes(*server.standin));
  if (writes.engine_us <= 0) return nolt::fail("the stand-in logged no engine time");
  return static_cast<double>(points) / (static_cast<double>(writes.engine_us) / 1e6);
}

// The CPU and wall time of rounds of writes, and the points they sent.
struct RoundCost {
  double server_cpu = 0, standin_cpu = 0, wall = 0;
  int64_t points = 0;
};

void BM_Ingest(benchmark::State& state) {
  bool bidi = state.range(0) == 1;
  int streams = static_cast<int>(state.range(1));
  int concurrency = static_cast<int>(state.range(2));
  Server server;
  if (!server.start({fmt::format("NOLT_FLUSH_CONCURRENCY={}", concurrency)}) ||
      !server.add_run("r", 1))
    return state.SkipWithError(server.error.c_str());
  auto channel = grpc::CreateChannel(server.grpc_addr, grpc::InsecureChannelCredentials());
  auto stub = nolt::Nolt::NewStub(channel);

  const int batches = kTotalPoints / kPointsPerBatch / streams;
  int64_t sent_total = 0;
  int64_t round = 0;
  std::string failure;
  // One round on fresh streams; false, with `failure` set, when an ack or the stored count is
  // not what was sent.
  auto run_round = [&](int round_batches, RoundCost& cost) {
    std::vector<std::vector<nolt::MetricsBatch>> prepared(streams);
    for (int s = 0; s < streams; ++s) {
      for (int b = 0; b < round_batches; ++b) {
        prepared[s].push_back(make_batch(s, (round * batches + b) * kPointsPerBatch));
      }
    }
    ++round;
    double server_before = process_cpu_seconds(server.pid);
    double standin_before = process_cpu_seconds(server.standin->pid());
    auto started = Clock::now();
    std::vector<uint64_t> acked(streams);
    std::vector<std::string> failures(streams);
    std::vector<std::thread> writers;
    for (int s = 0; s < streams; ++s) {
      writers.emplace_back(
          [&, s] { acked[s] = write_stream(*stub, bidi, prepared[s], failures[s]); });
    }
    for (auto& w : writers) w.join();
    cost.wall += std::chrono::duration<double>(Clock::now() - started).count();
    cost.server_cpu += process_cpu_seconds(server.pid) - server_before;
    cost.standin_cpu += process_cpu_seconds(server.standin->pid()) - standin_before;
    int64_t sent = static_cast<int64_t>(streams) * round_batches * kPointsPerBatch;
    cost.points += sent;
    sent_total += sent;
    for (int s = 0; s < streams; ++s) {
      if (acked[s] != static_cast<uint64_t>(round_batches) * kPointsPerBatch) {
        failure = fmt::format("stream {} acknowledged {}: {}", s, acked[s], failures[s]);
        return false;
      }
    }
    if (server.stored() != static_cast<uint64_t>(sent_total)) {
      failure = "stored rows differ from the points sent";
      return false;
    }
    return true;
  };

  // A first round of a quarter of the points brings the server to its working size (its heap
  // grows by some 200 MB at 32 streams, each new page a fault); the measured round then sees
  // what a server that has been taking writes spends. The first round's figure is reported too.
  RoundCost first, measured;
  if (!run_round(std::max(1, batches / 4), first)) return state.SkipWithError(failure.c_str());
  if (auto cleared = server.standin->control("DELETE", "log"); !cleared)
    return state.SkipWithError(cleared.error().to_string().c_str());
  for (auto _ : state) {
    if (!run_round(batches, measured)) return state.SkipWithError(failure.c_str());
  }
  auto writes = engine_writes(*server.standin);
  if (!writes) return state.SkipWithError(writes.error().to_string().c_str());
  auto rows_per_write = static_cast<int64_t>(static_cast<double>(measured.points) / writes->writes);
  auto engine_rate =
      engine_rows_per_s(server, measured.points, std::max<int64_t>(1, rows_per_write));
  if (!engine_rate) return state.SkipWithError(engine_rate.error().to_string().c_str());
  double decode_ns = decode_cpu_ns_per_point(make_batch(0, 0).SerializeAsString());
  double points = static_cast<double>(measured.points);
  state.counters["points_per_s"] = points / measured.wall;
  state.counters["rows_per_engine_write"] = static_cast<double>(rows_per_write);
  state.counters["engine_busy_fraction"] = writes->busy_fraction;
  state.counters["engine_rows_per_s"] = *engine_rate;
  state.counters["points_over_engine_rate"] = points / measured.wall / *engine_rate;
  state.counters["server_cpu_ns_per_point"] = measured.server_cpu * 1e9 / points;
  state.counters["standin_cpu_ns_per_row"] = measured.standin_cpu * 1e9 / points;
  state.counters["parse_ns_per_point"] = decode_ns;
  state.counters["server_cpu_over_parse"] = measured.server_cpu * 1e9 / points / decode_ns;
  state.counters["first_round_server_cpu_ns_per_point"] =
      first.server_cpu * 1e9 / static_cast<double>(first.points);
}

void IngestArgs(benchmark::internal::Benchmark* b) {
  for (int bidi : {0, 1}) {
    for (int streams : {1, 8, 32}) {
      for (int concurrency : {4, 16}) b->Args({bidi, streams, concurrency});
    }
  }
  b->ArgNames({"bidi", "streams", "flush_concurrency"});
}

BENCHMARK(BM_Ingest)
    ->Apply(IngestArgs)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
