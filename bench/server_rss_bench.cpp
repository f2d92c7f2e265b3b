// What the release nolt-server keeps resident, sampled from /proc/<pid>/status.
// BM_ServerRssUnary: 1,000,000 ListProjects calls from eight clients, each on its own connection;
// the resident set after the first 100,000 (warm-up) against its largest and last value after.
// BM_ServerRssBurst: 50 runs written up to 100,000 points each and charted three times, after a
// warm-up of the same work at 2,000 points; the resident set before the burst, at its peak and
// two minutes after. The series cache is off (NOLT_SERIES_CACHE_MB=0): it keeps what it is sized
// for by design, and the measure is whether the memory the burst freed goes back.
// NOLT_BENCH_SERVER_ENV (see server_process.h) puts another allocator under the server.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "bench/server_process.h"
#include "bench/training_ingest.h"
#include "proto/nolt.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1 << 20;

constexpr int kUnaryCalls = 1'000'000;
constexpr int kUnaryWarmup = 100'000;
constexpr int kSampleEvery = 50'000;
constexpr int kClients = 8;

// A stub on a connection of its own: grpc++ shares one between channels of equal arguments.
std::unique_ptr<nolt::Nolt::Stub> own_connection(const std::string& addr) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return nolt::Nolt::NewStub(
      grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args));
}

void BM_ServerRssUnary(benchmark::State& state) {
  nolt_bench::Server server;
  if (!server.start({}) || !server.add_run("r", 1)) {
    return state.SkipWithError(server.error.c_str());
  }
  std::vector<std::unique_ptr<nolt::Nolt::Stub>> stubs;
  for (int c = 0; c < kClients; ++c) stubs.push_back(own_connection(server.grpc_addr));
  std::atomic<int> failed{0};
  // `calls` ListProjects split between the clients.
  auto calls = [&](int count) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = c; i < count; i += kClients) {
          grpc::ClientContext ctx;
          nolt::ListProjectsResponse answer;
          if (!stubs[c]->ListProjects(&ctx, {}, &answer).ok() || answer.project_ids_size() != 1) {
            ++failed;
          }
        }
      });
    }
    for (auto& t : clients) t.join();
  };

  const double start = nolt_bench::process_rss_bytes(server.pid);
  double warm = 0, peak = 0, last = 0, wall = 0;
  for (auto _ : state) {
    const auto began = Clock::now();
    for (int done = 0; done < kUnaryCalls; done += kSampleEvery) {
      calls(kSampleEvery);
      last = nolt_bench::process_rss_bytes(server.pid);
      if (done + kSampleEvery == kUnaryWarmup) warm = last;
      if (done + kSampleEvery > kUnaryWarmup) peak = std::max(peak, last);
    }
    wall = std::chrono::duration<double>(Clock::now() - began).count();
  }
  if (failed > 0) return state.SkipWithError(fmt::format("{} calls failed", failed.load()).c_str());
  state.counters["rss_start_mb"] = start / kMiB;
  state.counters["rss_warm_mb"] = warm / kMiB;
  state.counters["rss_peak_after_warm_mb"] = peak / kMiB;
  state.counters["rss_end_mb"] = last / kMiB;
  state.counters["end_over_warm"] = last / warm;
  state.counters["bytes_per_call_after_warm"] = (last - warm) / (kUnaryCalls - kUnaryWarmup);
  state.counters["calls_per_s"] = kUnaryCalls / wall;
}
BENCHMARK(BM_ServerRssUnary)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

constexpr int kBurstRuns = 50;
constexpr int kWarmupPoints = 2'000;
constexpr int kBurstPoints = 100'000;
constexpr int kBurstCharts = 3;
constexpr auto kSettle = std::chrono::seconds(120);

void BM_ServerRssBurst(benchmark::State& state) {
  nolt_bench::Server server;
  if (!server.start({"NOLT_SERIES_CACHE_MB=0"})) return state.SkipWithError(server.error.c_str());
  for (int r = 0; r < kBurstRuns; ++r) {
    if (!server.add_run(fmt::format("r{}", r), r + 1)) {
      return state.SkipWithError(server.error.c_str());
    }
  }
  auto stub = own_connection(server.grpc_addr);
  const nolt::ChartRequest request = nolt_bench::chart_of_runs(kBurstRuns);
  std::string why;
  double peak = 0;  // written by the sampler during the burst only
  // Steps [from, to) of every run, then the charts of them all.
  auto work = [&](int from, int to, int charts) {
    if (!nolt_bench::ingest_runs(*stub, kBurstRuns, from, to, why)) return false;
    for (int i = 0; i < charts; ++i) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
      nolt::ChartResponse answer;
      if (auto s = stub->QueryChart(&ctx, request, &answer); !s.ok()) {
        why = s.error_message();
        return false;
      }
      if (answer.series_size() != kBurstRuns) {
        why = "the chart lost series";
        return false;
      }
    }
    return true;
  };
  double before = 0, after = 0, burst_s = 0;
  for (auto _ : state) {
    if (!work(0, kWarmupPoints, 1)) return state.SkipWithError(why.c_str());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    before = nolt_bench::process_rss_bytes(server.pid);
    peak = before;
    std::atomic<bool> bursting{true};
    std::thread sampler([&] {
      while (bursting) {
        peak = std::max(peak, nolt_bench::process_rss_bytes(server.pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const auto began = Clock::now();
    const bool done = work(kWarmupPoints, kBurstPoints, kBurstCharts);
    burst_s = std::chrono::duration<double>(Clock::now() - began).count();
    bursting = false;
    sampler.join();
    if (!done) return state.SkipWithError(why.c_str());
    std::this_thread::sleep_for(kSettle);
    after = nolt_bench::process_rss_bytes(server.pid);
  }
  state.counters["rss_before_mb"] = before / kMiB;
  state.counters["rss_peak_mb"] = peak / kMiB;
  state.counters["rss_after_2min_mb"] = after / kMiB;
  state.counters["after_over_before"] = after / before;
  state.counters["burst_s"] = burst_s;
}
BENCHMARK(BM_ServerRssBurst)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
