// The stack's start and stop against their components alone, in the same run, on an installed
// runtime whose cluster is initialised: `start_stack_components` against the sum of PostgreSQL,
// ClickHouse and nolt-server each started until its own probe first answers (polled every
// 5 ms), target at most that sum + 0.75 s; `stop_stack` against the sum of ShutdownLocal,
// SYSTEM SHUTDOWN and `pg_ctl stop -m fast -w`, each until its process exited, target at most
// that sum + 0.5 s. The iteration time is the stack's; the counters give both sides and the
// margin left to the target (negative: missed).
//
// PostgreSQL refuses root: run as root, the program runs itself again as the `postgres` user.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/chrono.h>
#include <boost/asio/io_context.hpp>

#include "common/testing/run_io.h"
#include "local-runtime/src/clients.h"
#include "local-runtime/src/supervisor/stack_stop.h"
#include "local-runtime/tests/installed_runtime.h"
#include "local-runtime/tests/socket_util.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace nolt_local;
using Clock = std::chrono::steady_clock;

constexpr double kStartSlack = 0.75;
constexpr double kStopSlack = 0.5;
constexpr auto kTightPoll = 5ms;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// One installed runtime with an initialised cluster for a whole benchmark.
struct Runtime {
  std::string dir;
  test::InstalledRuntime r;
  supervisor::ComponentProcesses processes;
  asio::io_context io;
  std::string error;

  Runtime() {
    std::string tmpl = (fs::temp_directory_path() / "nolt-stack-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto laid = test::lay_out_installed_runtime(dir, NOLT_SERVER_BINARY, NOLT_STANDIN_BINARY,
                                                test::free_port());
    if (!laid) {
      error = laid.error().to_string();
      return;
    }
    r = std::move(*laid);
    // The first start runs initdb; what is measured starts an initialised cluster.
    auto stack = start();
    if (!stack) return;
    if (auto stopped = stop(*stack); !stopped) error = stopped.error().to_string();
  }
  // A failed run keeps its directory (the components' logs are in it).
  ~Runtime() {
    std::error_code ec;
    if (error.empty()) fs::remove_all(dir, ec);
  }
  const char* failure() {
    error += " (kept in " + dir + ")";
    return error.c_str();
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return nolt::testing::run_io(io, std::move(task));
  }
  template <typename T>
  bool ok(const nolt::Result<T>& r) {
    if (!r && error.empty()) {
      error = fmt::format("{} at {:%T}", r.error().to_string(), std::chrono::system_clock::now());
    }
    return r.has_value();
  }
  bool exits(supervisor::StartedComponent& c) {
    auto status = run(c.child.wait_for(20s));
    if (status && !*status && error.empty()) error = c.name + " did not exit";
    return ok(status) && status->has_value();
  }

  std::optional<supervisor::StartedStack> start() {
    r.context.manifest.launching = LaunchIntent{};
    auto stack = run(start_stack_components(processes, r.context, r.generation, r.endpoints,
                                            test::tcp_listener(), test::tcp_listener()));
    if (!ok(stack)) return std::nullopt;
    return std::move(*stack);
  }
  nolt::Result<void> stop(supervisor::StartedStack& stack) {
    return run(stop_stack(stack, r.context, r.generation, r.endpoints));
  }

  // Each component started on its own, in order, polled tightly; their times' sum.
  std::optional<supervisor::StartedStack> start_alone(double& sum) {
    r.context.manifest.launching = LaunchIntent{};
    const std::string& socket_dir = r.endpoints.postgresql_socket_dir;
    auto t = Clock::now();
    auto pg = run(start_postgresql(processes, r.context, socket_dir, {.poll = kTightPoll}));
    sum = seconds_since(t);
    if (!ok(pg)) return std::nullopt;
    t = Clock::now();
    auto ch = run(start_clickhouse(processes, r.context, r.generation, {.poll = kTightPoll}));
    sum += seconds_since(t);
    if (!ok(ch)) return std::nullopt;
    nolt::UniqueFd dashboard = test::tcp_listener(), cdn = test::tcp_listener();
    nolt::UniqueFd dashboard_copy(::dup(dashboard.get())), cdn_copy(::dup(cdn.get()));
    t = Clock::now();
    auto server =
        run(start_server(processes, r.context, r.generation, r.endpoints, pg->url,
                         std::move(dashboard_copy), std::move(cdn_copy), {.poll = kTightPoll}));
    sum += seconds_since(t);
    if (!ok(server)) return std::nullopt;
    return supervisor::StartedStack{std::move(pg->component),
                        std::move(ch->component),
                        std::move(server->component),
                        std::move(pg->url),
                        socket_dir,
                        std::move(ch->client),
                        std::move(server->sockets),
                        std::move(dashboard),
                        std::move(cdn)};
  }

  // Each component's own shutdown until its process exited; their times' sum. The server's
  // sockets, which its exit leaves, are removed afterwards.
  bool stop_alone(supervisor::StartedStack& stack, double& sum) {
    auto t = Clock::now();
    ok(run(call_shutdown_local(r.endpoints.grpc_socket, r.generation.lifecycle_bearer, 20s)));
    bool exited = exits(stack.server);
    sum = seconds_since(t);
    for (const auto& socket : stack.server_sockets) {
      exited = ok(remove_owned_socket(socket)) && exited;
    }

    nolt::http::Request shutdown;
    shutdown.method = "POST";
    shutdown.url = fmt::format("https://localhost:{}/", stack.clickhouse_client.port);
    shutdown.headers = {{"X-ClickHouse-User", std::string(kClickHouseUser)},
                        {"X-ClickHouse-Key", stack.clickhouse_client.password}};
    shutdown.body = "SYSTEM SHUTDOWN";
    t = Clock::now();
    (void)run(stack.clickhouse_client.http.send(shutdown));
    exited = exits(stack.clickhouse) && exited;
    sum += seconds_since(t);

    std::string postgres = postgres_binary_path(r.context.roots, test::kTestPgVersion);
    supervisor::Command pg_ctl;
    pg_ctl.program = fs::path(postgres).replace_filename("pg_ctl").string();
    pg_ctl.args = {"-D", postgresql_data_dir(r.context.roots), "stop", "-m", "fast", "-w"};
    t = Clock::now();
    exited = ok(run(run_checked_command(std::move(pg_ctl), "stop PostgreSQL"))) && exited;
    exited = exits(stack.postgresql) && exited;
    sum += seconds_since(t);
    return exited;
  }
};

// Means per iteration.
void set_counters(benchmark::State& state, double alone, double stack, double slack) {
  double n = static_cast<double>(state.iterations());
  state.counters["alone_s"] = alone / n;
  state.counters["stack_s"] = stack / n;
  state.counters["margin_s"] = (alone - stack) / n + slack;
}

void BM_StartStackComponents(benchmark::State& state) {
  Runtime rt;
  if (!rt.error.empty()) return state.SkipWithError(rt.failure());
  double alone_total = 0, stack_total = 0;
  for (auto _ : state) {
    double alone = 0;
    auto pieces = rt.start_alone(alone);
    if (!pieces || !rt.ok(rt.stop(*pieces))) return state.SkipWithError(rt.failure());
    auto t = Clock::now();
    auto stack = rt.start();
    double took = seconds_since(t);
    if (!stack || !rt.ok(rt.stop(*stack))) return state.SkipWithError(rt.failure());
    state.SetIterationTime(took);
    alone_total += alone;
    stack_total += took;
  }
  set_counters(state, alone_total, stack_total, kStartSlack);
}
BENCHMARK(BM_StartStackComponents)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StopStack(benchmark::State& state) {
  Runtime rt;
  if (!rt.error.empty()) return state.SkipWithError(rt.failure());
  double alone_total = 0, stack_total = 0;
  for (auto _ : state) {
    double alone = 0;
    auto pieces = rt.start();
    if (!pieces || !rt.stop_alone(*pieces, alone)) return state.SkipWithError(rt.failure());
    auto stack = rt.start();
    if (!stack) return state.SkipWithError(rt.failure());
    auto t = Clock::now();
    bool stopped = rt.ok(rt.stop(*stack));
    double took = seconds_since(t);
    if (!stopped) return state.SkipWithError(rt.failure());
    state.SetIterationTime(took);
    alone_total += alone;
    stack_total += took;
  }
  set_counters(state, alone_total, stack_total, kStopSlack);
}
BENCHMARK(BM_StopStack)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() == 0) {
    std::vector<std::string> args = {"/usr/sbin/runuser",
                                     "-u",
                                     "postgres",
                                     "--",
                                     "env",
                                     "HOME=/tmp",
                                     "TMPDIR=/tmp",
                                     "LD_LIBRARY_PATH=" NOLT_STACK_ENGINE_DIR,
                                     fs::read_symlink("/proc/self/exe").string()};
    args.insert(args.end(), argv + 1, argv + argc);
    std::vector<char*> exec_args;
    for (auto& a : args) exec_args.push_back(a.data());
    exec_args.push_back(nullptr);
    ::execv(exec_args[0], exec_args.data());
    std::perror("runuser");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
