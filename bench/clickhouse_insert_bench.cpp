// Inserting 1,000,000 MetricRows through the ClickHouse client into the stand-in, as the ingest
// insert task does (asynchronous insert, 10 s per chunk and for the answer). Reports rows per
// second and the CPU per row of the client (this process) beside that of the stand-in.
#include <sys/resource.h>

#include <fstream>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/metric_rows.h"
#include "nolt-server/src/clickhouse/rows.h"

namespace {

using namespace nolt_server::clickhouse;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 1'000'000;

double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, from /proc/<pid>/stat.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_ClickHouseInsertMetricRows(benchmark::State& state) {
  boost::asio::io_context io;
  auto stack = nolt_bench::standin_with_schema(io);
  if (!stack) return state.SkipWithError(stack.error().to_string().c_str());
  const Client& client = stack->store->client;
  auto* standin = &stack->standin;

  double client_cpu = 0, standin_cpu = 0, wall = 0;
  int iteration = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = nolt_bench::metric_rows("run-" + std::to_string(iteration++), kRows);
    state.ResumeTiming();
    double own0 = own_cpu_seconds(), other0 = process_cpu_seconds(standin->pid());
    auto start = Clock::now();
    auto done = nolt::testing::run_io(
        io, insert_metric_points(client, rows, std::chrono::seconds(10), false));
    wall += std::chrono::duration<double>(Clock::now() - start).count();
    client_cpu += own_cpu_seconds() - own0;
    standin_cpu += process_cpu_seconds(standin->pid()) - other0;
    if (!done) return state.SkipWithError(done.error().to_string().c_str());
  }
  double rows_total = static_cast<double>(kRows) * iteration;
  state.counters["rows_per_s"] = rows_total / wall;
  state.counters["client_cpu_ns_per_row"] = client_cpu * 1e9 / rows_total;
  state.counters["standin_cpu_ns_per_row"] = standin_cpu * 1e9 / rows_total;
}
BENCHMARK(BM_ClickHouseInsertMetricRows)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
