// The stand-in's HTTP front against the engine it embeds, in one run: 1,000,000 MetricRows in
// RowBinary inserted over HTTP into a stand-in process (through the server's ClickHouse client,
// synchronously, with the server schema and its outbox view), and the same rows inserted by an
// engine opened in this process, from a memory file as the front hands them over. The front must
// keep at least half the engine's rate: front_to_engine >= 0.5.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/metric_rows.h"
#include "nolt-server/src/clickhouse/rowbinary.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "tools/clickhouse-standin/engine/engine.h"

namespace {

using namespace nolt_server::clickhouse;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 1'000'000;

std::string encode(const std::vector<MetricRow>& rows) {
  std::string out;
  RowBinaryWriter w(out);
  for (const auto& r : rows) r.encode(w);
  return out;
}

// The server's schema statements, taken from a stand-in where the server created them.
std::vector<std::string> schema_statements(boost::asio::io_context& io, const Client& client) {
  auto text = nolt::testing::run_io(
      io, client.query("SELECT create_table_query FROM system.tables WHERE database = "
                       "'vadr2' ORDER BY engine LIKE '%View' FORMAT TSVRaw"));
  std::vector<std::string> out = {"CREATE DATABASE vadr2"};
  if (!text) return out;
  for (size_t at = 0, nl; (nl = text->find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text->substr(at, nl - at));
  return out;
}

void BM_StandinFrontAgainstEngine(benchmark::State& state) {
  boost::asio::io_context io;
  auto stack = nolt_bench::standin_with_schema(io);
  if (!stack) return state.SkipWithError(stack.error().to_string().c_str());
  const Client& client = stack->store->client;

  auto dir = std::filesystem::temp_directory_path() / fmt::format("standin-bench-{}", getpid());
  auto engine = clickhouse_standin::Engine::open(dir.string());
  if (!engine) return state.SkipWithError(engine.error().c_str());
  for (const auto& sql : schema_statements(io, client))
    if (auto a = (*engine)->run(sql, "TabSeparated"); !a.ok)
      return state.SkipWithError(a.error.c_str());

  double front = 0, inside = 0;
  int iteration = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string run_id = "run-" + std::to_string(iteration++);
    auto rows = nolt_bench::metric_rows(run_id, kRows);
    std::string body = encode(rows);
    state.ResumeTiming();

    auto start = Clock::now();
    auto done = nolt::testing::run_io(
        io, insert_metric_points(client, rows, std::chrono::seconds(30), true));
    front += std::chrono::duration<double>(Clock::now() - start).count();
    if (!done) return state.SkipWithError(done.error().to_string().c_str());

    start = Clock::now();
    int fd = ::memfd_create("bench-insert", MFD_CLOEXEC);
    for (size_t at = 0; at < body.size();) {
      ssize_t n = ::write(fd, body.data() + at, body.size() - at);
      if (n <= 0) return state.SkipWithError("cannot write the memory file");
      at += static_cast<size_t>(n);
    }
    auto a = (*engine)->run(fmt::format("INSERT INTO vadr2.metrics({}) FROM INFILE "
                                        "'/proc/self/fd/{}' FORMAT RowBinary",
                                        MetricRow::kColumns, fd),
                            "TabSeparated");
    ::close(fd);
    inside += std::chrono::duration<double>(Clock::now() - start).count();
    if (!a.ok) return state.SkipWithError(a.error.c_str());
  }
  double rows_total = static_cast<double>(kRows) * iteration;
  state.counters["front_rows_per_s"] = rows_total / front;
  state.counters["engine_rows_per_s"] = rows_total / inside;
  state.counters["front_to_engine"] = inside / front;
  engine->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StandinFrontAgainstEngine)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
