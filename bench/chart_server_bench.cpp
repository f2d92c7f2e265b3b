// One warm chart through the real server: the release nolt-server (NOLT_SERIES_CACHE_MB=2048)
// holds 100 runs of 100,000 points of one metric; a QueryChart of the 100 series at target
// resolution 1000 is one round trip. Reports the server's CPU per warm chart (from /proc) over
// the raw scan of as many points in this process (x_scan), and the wall time of the cold chart.
// A raw scan follows every warm chart, so both sides of the ratio see the same load; x_best_scan
// puts the charts over the best of 9 scans instead. The stand-in's share of a warm chart's wall
// time, per chart: the requests it answered, their summed time from head to answer, the time at
// least one was open, and its CPU.
// Eight writers ingest the runs as training runs report: the newest second of a series holds its
// newest batch.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "bench/chart_bench_data.h"
#include "bench/server_process.h"
#include "bench/training_ingest.h"
#include "proto/nolt.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 100;
constexpr int kPointsPerRun = 100'000;
constexpr int kWarmCharts = 5;

void BM_ChartServerWarmChart(benchmark::State& state) {
  nolt_bench::Server server;
  if (!server.start({"NOLT_SERIES_CACHE_MB=2048"})) {
    return state.SkipWithError(server.error.c_str());
  }
  for (int r = 0; r < kRuns; ++r) {
    if (!server.add_run(fmt::format("r{}", r), r + 1)) {
      return state.SkipWithError(server.error.c_str());
    }
  }
  auto channel = grpc::CreateChannel(server.grpc_addr, grpc::InsecureChannelCredentials());
  auto stub = nolt::Nolt::NewStub(channel);
  // A training run reports its points over time: a refresh rereads the last second before a
  // series' newest point, which holds the newest batch, not the run. The runs are written
  // up to their last batch, then, after that second, their last batch.
  using nolt_bench::kIngestBatch;
  std::string why;
  if (!nolt_bench::ingest_runs(*stub, kRuns, 0, kPointsPerRun - kIngestBatch, why)) {
    return state.SkipWithError(why.c_str());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  if (!nolt_bench::ingest_runs(*stub, kRuns, kPointsPerRun - kIngestBatch, kPointsPerRun, why)) {
    return state.SkipWithError(why.c_str());
  }

  const nolt::ChartRequest request = nolt_bench::chart_of_runs(kRuns);
  auto chart = [&](nolt::ChartResponse& answer) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    return stub->QueryChart(&ctx, request, &answer);
  };
  // A cached copy is refreshed from 15 s before its newest point: let the ingest age past that,
  // as a chart of a run written earlier sees it.
  std::this_thread::sleep_for(std::chrono::seconds(16));
  nolt::ChartResponse answer;
  const auto cold_start = Clock::now();
  grpc::Status cold_status;
  // Fills that outlast the chart deadline go on and are collected by the next call.
  for (int attempt = 0; attempt < 3; ++attempt) {
    cold_status = chart(answer);
    if (cold_status.ok()) break;
  }
  if (!cold_status.ok()) return state.SkipWithError(cold_status.error_message().c_str());
  const double cold = std::chrono::duration<double>(Clock::now() - cold_start).count();
  if (answer.series_size() != kRuns) return state.SkipWithError("the chart lost series");

  double server_cpu = 0, standin_cpu = 0, wall = 0, idle_cpu = 0, scans = 0;
  double standin_busy = 0, standin_requests = 0;
  double standin_open = 0;
  // The stand-in's requests of one chart (its log is emptied before the chart and read after):
  // their number, their summed time, and the time at least one of them was open.
  auto chart_requests = [&]() -> bool {
    auto log = server.standin->control("GET", "log");
    if (!log) return false;
    std::vector<std::pair<double, double>> spans;
    for (const auto& e : nlohmann::json::parse(*log)) {
      const double start = e["started_us"].get<double>() / 1e6;
      const double took = e["elapsed_us"].get<double>() / 1e6;
      spans.emplace_back(start, start + took);
      standin_busy += took;
      ++standin_requests;
    }
    std::sort(spans.begin(), spans.end());
    double covered_to = -1;
    for (const auto& [from, to] : spans) {
      standin_open += std::max(0.0, to - std::max(from, covered_to));
      covered_to = std::max(covered_to, to);
    }
    return true;
  };
  int charts = 0;
  nolt_bench::data();  // the scanned points, built before the first chart
  // The server's CPU while no chart runs, over as long as the charts took: its background work.
  auto idle = [&](double seconds) {
    const double before = nolt_bench::process_cpu_seconds(server.pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return nolt_bench::process_cpu_seconds(server.pid) - before;
  };
  for (auto _ : state) {
    for (int i = 0; i < kWarmCharts; ++i) {
      if (!server.standin->control("DELETE", "log"))
        return state.SkipWithError("the stand-in's log cannot be emptied");
      const double before = nolt_bench::process_cpu_seconds(server.pid);
      const double standin_before = nolt_bench::process_cpu_seconds(server.standin->pid());
      const auto started = Clock::now();
      if (auto s = chart(answer); !s.ok()) {
        return state.SkipWithError(s.error_message().c_str());
      }
      const double took = std::chrono::duration<double>(Clock::now() - started).count();
      server_cpu += nolt_bench::process_cpu_seconds(server.pid) - before;
      standin_cpu += nolt_bench::process_cpu_seconds(server.standin->pid()) - standin_before;
      if (!chart_requests()) return state.SkipWithError("the stand-in's log is unreadable");
      wall += took;
      idle_cpu += idle(took);
      const double scan_start = nolt_bench::cpu_seconds();
      nolt_bench::raw_scan();
      scans += nolt_bench::cpu_seconds() - scan_start;
      ++charts;
    }
  }
  // data() holds as many points as the server's cache: 100 series of 100,000.
  state.counters["x_scan"] = server_cpu / scans;
  state.counters["x_best_scan"] = server_cpu / charts / nolt_bench::raw_scan_seconds();
  state.counters["scan_ms"] = scans / charts * 1e3;
  state.counters["server_cpu_ms"] = server_cpu / charts * 1e3;
  state.counters["chart_wall_ms"] = wall / charts * 1e3;
  state.counters["standin_requests"] = standin_requests / charts;
  state.counters["standin_busy_ms"] = standin_busy / charts * 1e3;
  state.counters["standin_open_ms"] = standin_open / charts * 1e3;
  state.counters["standin_cpu_ms"] = standin_cpu / charts * 1e3;
  state.counters["idle_cpu_ms"] = idle_cpu / charts * 1e3;
  state.counters["cold_chart_s"] = cold;
}
BENCHMARK(BM_ChartServerWarmChart)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
