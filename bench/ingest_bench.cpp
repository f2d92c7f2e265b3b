// The ingest path end to end: the release nolt-server as its own process on a private PostgreSQL
// cluster and the ClickHouse stand-in (the real engine as the sink), written to by grpc++
// streams of this process. 1, 8 and 32 streams of 1000-point batches, IngestMetrics and
// IngestMetricsBidi, NOLT_FLUSH_CONCURRENCY 4 and 16. Reports points per second, the server's
// and the stand-in's CPU per point, and MetricsBatch::ParseFromString per point on the same
// bytes; fails when the acknowledged or stored points differ from what was sent.
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bench/metric_rows.h"
#include "bench/pg_cluster.h"
#include "clickhouse/fetch.h"
#include "clickhouse/store.h"
#include "proto/nolt.grpc.pb.h"
#include "tests/fixtures/clickhouse_standin.h"
#include "tests/fixtures/pg_fixture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPointsPerBatch = 1000;
constexpr int kTotalPoints = 2'000'000;

double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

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

// The server process with its stores; stopped with SIGKILL when done.
struct Server {
  std::optional<nolt::test::TestDatabase> db;
  std::optional<nolt::test::ClickHouseStandin> standin;
  pid_t pid = -1;
  std::string grpc_addr;
  std::string error;

  bool start(int flush_concurrency) {
    if (!nolt_bench::Cluster::get().ok()) return fail("the PostgreSQL cluster did not start");
    auto fresh = nolt::test::fresh_database();
    if (!fresh) return fail(fresh.error().to_string());
    db.emplace(std::move(*fresh));
    auto ch = nolt::test::ClickHouseStandin::start();
    if (!ch) return fail(ch.error().to_string());
    standin.emplace(std::move(*ch));
    grpc_addr = fmt::format("127.0.0.1:{}", free_port());
    std::string cdn = std::filesystem::temp_directory_path() / fmt::format("nolt-bench-cdn.{}", getpid());
    std::vector<std::string> env{"NOLT_SERVER_MODE=hosted",
                                 "NOLT_LOG=warn",
                                 "DATABASE_URL=" + db->url(),
                                 "CLICKHOUSE_URL=" + standin->url(),
                                 "CLICKHOUSE_USER=" + standin->user(),
                                 "CLICKHOUSE_PASSWORD=" + standin->password(),
                                 "LISTEN_ADDR=" + grpc_addr,
                                 fmt::format("CDN_LISTEN_ADDR=127.0.0.1:{}", free_port()),
                                 fmt::format("METRICS_LISTEN_ADDR=127.0.0.1:{}", free_port()),
                                 "NOLT_CDN_ROOT=" + cdn,
                                 fmt::format("NOLT_FLUSH_CONCURRENCY={}", flush_concurrency)};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "nolt-server");
    char* argv[] = {bin.data(), nullptr};
    if (posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
      return fail("cannot start " + bin);
    }
    auto channel = grpc::CreateChannel(grpc_addr, grpc::InsecureChannelCredentials());
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(120))) {
      return fail("the server did not listen");
    }
    auto made = nolt::test::exec(db->url(),
                                 "INSERT INTO projects (project_id) VALUES ('p');"
                                 "INSERT INTO runs (project_id, run_id, run_name, ordinal) "
                                 "VALUES ('p', 'r', 'r', 1)");
    if (!made) return fail(made.error().to_string());
    return true;
  }
  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  uint64_t stored() {
    boost::asio::io_context io;
    auto store = nolt_server::clickhouse::build_clickhouse_client(
        io.get_executor(), nolt_server::clickhouse::Transport{}, standin->url(), standin->user(),
        standin->password());
    if (!store) return 0;
    auto rows = nolt_bench::run_to_end(
        io, nolt_server::clickhouse::fetch_all<nolt_server::clickhouse::SingleU64>(
                (*store)->client, "SELECT count() AS val FROM vadr2.metrics"));
    return rows && !rows->empty() ? (*rows)[0].val : 0;
  }
};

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

void BM_Ingest(benchmark::State& state) {
  bool bidi = state.range(0) == 1;
  int streams = static_cast<int>(state.range(1));
  int concurrency = static_cast<int>(state.range(2));
  Server server;
  if (!server.start(concurrency)) return state.SkipWithError(server.error.c_str());
  auto channel = grpc::CreateChannel(server.grpc_addr, grpc::InsecureChannelCredentials());
  auto stub = nolt::Nolt::NewStub(channel);

  int batches = kTotalPoints / kPointsPerBatch / streams;
  int64_t sent_total = 0;
  double server_cpu = 0, standin_cpu = 0, wall = 0;
  int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<nolt::MetricsBatch>> prepared(streams);
    for (int s = 0; s < streams; ++s) {
      for (int b = 0; b < batches; ++b) {
        prepared[s].push_back(make_batch(s, (round * batches + b) * kPointsPerBatch));
      }
    }
    ++round;
    double server_before = process_cpu_seconds(server.pid);
    double standin_before = process_cpu_seconds(server.standin->pid());
    state.ResumeTiming();
    auto started = Clock::now();
    std::vector<uint64_t> acked(streams);
    std::vector<std::string> failures(streams);
    std::vector<std::thread> writers;
    for (int s = 0; s < streams; ++s) {
      writers.emplace_back(
          [&, s] { acked[s] = write_stream(*stub, bidi, prepared[s], failures[s]); });
    }
    for (auto& w : writers) w.join();
    wall += std::chrono::duration<double>(Clock::now() - started).count();
    state.PauseTiming();
    server_cpu += process_cpu_seconds(server.pid) - server_before;
    standin_cpu += process_cpu_seconds(server.standin->pid()) - standin_before;
    int64_t sent = static_cast<int64_t>(streams) * batches * kPointsPerBatch;
    sent_total += sent;
    for (int s = 0; s < streams; ++s) {
      if (acked[s] != static_cast<uint64_t>(batches) * kPointsPerBatch) {
        return state.SkipWithError(
            fmt::format("stream {} acknowledged {}: {}", s, acked[s], failures[s]).c_str());
      }
    }
    if (server.stored() != static_cast<uint64_t>(sent_total)) {
      return state.SkipWithError("stored rows differ from the points sent");
    }
    state.ResumeTiming();
  }
  // The decode the server must do anyway, on the same bytes.
  std::string bytes = make_batch(0, 0).SerializeAsString();
  constexpr int kDecodes = 200;
  auto decode_start = Clock::now();
  for (int i = 0; i < kDecodes; ++i) {
    nolt::MetricsBatch parsed;
    benchmark::DoNotOptimize(parsed.ParseFromString(bytes));
  }
  double decode_ns = std::chrono::duration<double, std::nano>(Clock::now() - decode_start).count() /
                     (kDecodes * kPointsPerBatch);
  double points = static_cast<double>(sent_total);
  state.counters["points_per_s"] = points / wall;
  state.counters["server_cpu_ns_per_point"] = server_cpu * 1e9 / points;
  state.counters["standin_cpu_ns_per_row"] = standin_cpu * 1e9 / points;
  state.counters["parse_ns_per_point"] = decode_ns;
  state.counters["server_cpu_over_parse"] = server_cpu * 1e9 / points / decode_ns;
}

void IngestArgs(benchmark::internal::Benchmark* b) {
  for (int bidi : {0, 1}) {
    for (int streams : {1, 8, 32}) {
      for (int concurrency : {4, 16}) b->Args({bidi, streams, concurrency});
    }
  }
  b->ArgNames({"bidi", "streams", "flush_concurrency"});
}

BENCHMARK(BM_Ingest)->Apply(IngestArgs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
