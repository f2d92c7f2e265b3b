// The local stack through the test build (nolt-testcat, as the `postgres` user) beside its
// floors, in the same run, on one initialised installation:
// - `nolt start` on the stopped stack to its ready line against the three components' own start
//   (PostgreSQL, ClickHouse, nolt-server started in process, one after the other, on the same
//   data), target at most that sum + 1.5 s; `nolt stop` against their own stop, target + 1 s;
// - the idle supervisor over 120 s: its CPU per tick against a minimal grpc++ client making the
//   same GetActivity call each second (a new channel per call, as the supervisor connects anew),
//   target at most twice; its resident memory growth after the first minute, target 256 KiB.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "common/testing/ports.h"
#include "common/testing/run_io.h"
#include "local-runtime/src/generation_files.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/supervisor/stack_start.h"
#include "local-runtime/src/supervisor/stack_stop.h"
#include "local-runtime/tests/artifact_server.h"
#include "local-runtime/tests/as_postgres.h"
#include "local-runtime/tests/socket_util.h"
#include "proto/nolt_local_v1.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = nolt::local::v1;
using namespace nolt_local;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// One installation, installed and started once so that its databases exist.
struct Installation {
  test::TempDir dir;
  std::string root = dir / "nolt";
  ManagedRoots roots = roots_under_local_root(root).value();

  Installation() {
    // The installed stand-in finds the engine through its run path into the build tree.
    fs::create_directories(NOLT_STACK_ENGINE_DIR);
    std::string engine = std::string(NOLT_STACK_ENGINE_DIR) + "/libchdb.so";
    if (!fs::exists(engine)) fs::create_hard_link(NOLT_CLICKHOUSE_ENGINE, engine);
    passwd* pw = ::getpwnam("postgres");
    if (::chown(dir.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) std::abort();
    {
      test::TempDir logs;
      test::ArtifactServer server(test::artifacts_path("archives"), logs / "requests.log", {},
                                  NOLT_TEST_ARTIFACT_PORT);
      must(nolt({"install"}));
    }
    must(nolt({"start"}));
    must(nolt({"stop"}));
  }
  test::Ran nolt(std::vector<std::string> args) const {
    args.insert(args.begin(), NOLT_TESTCAT);
    return test::AsPostgres(
               std::move(args),
               {{"PATH", "/usr/bin:/bin"}, {"NOLT_LOCAL_ROOT", root}, {"HOME", dir.path()}})
        .finish();
  }
  static void must(const test::Ran& r) {
    if (r.status != 0) {
      std::fprintf(stderr, "%s", r.err.c_str());
      std::abort();
    }
  }
  RuntimeManifest manifest() const {
    return read_runtime_manifest_file(runtime_manifest_path(roots)).value();
  }
};

Installation& installation() {
  static Installation i;
  return i;
}

struct ComponentTimes {
  double start_s = -1, stop_s = -1;
};

// The three components started and stopped in process, as `postgres`, on the installation's own
// data, with the launch records left as they were.
ComponentTimes component_times(const ManagedRoots& roots) {
  int report[2];
  if (::pipe(report) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    passwd* pw = ::getpwnam("postgres");
    if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0)
      _exit(126);
    supervisor::RuntimeContext context{roots, read_runtime_manifest_file(runtime_manifest_path(roots)).value()};
    const RuntimeManifest recorded = context.manifest;
    context.manifest.launching = LaunchIntent{};
    char run_tmpl[] = "/tmp/nolt-bench-run-XXXXXX";
    std::string run = ::mkdtemp(run_tmpl);
    fs::create_directory(run + "/pg");
    fs::permissions(run + "/pg", fs::perms::owner_all);
    uint16_t clickhouse_port = nolt::testing::free_port();
    GenerationFiles generation = prepare_generation_files(roots, clickhouse_port).value();
    supervisor::StackEndpoints endpoints{run + "/pg", run + "/grpc.sock", run + "/upload.sock", NOLT_TESTCAT};
    supervisor::ComponentProcesses processes{2s};
    supervisor::StackLimits limits;
    ComponentTimes t;
    auto began = Clock::now();
    auto stack = nolt::testing::run_io(start_stack_components(processes, context, generation,
                                                              endpoints, test::tcp_listener(),
                                                              test::tcp_listener(), limits));
    if (stack) {
      t.start_s = seconds_since(began);
      began = Clock::now();
      if (nolt::testing::run_io(stop_stack(*stack, context, generation, endpoints, limits))) {
        t.stop_s = seconds_since(began);
      }
    }
    (void)write_runtime_manifest(recorded, runtime_manifest_path(roots));
    fs::remove_all(run);
    (void)!::write(report[1], &t, sizeof t);
    _exit(0);
  }
  ::close(report[1]);
  ComponentTimes t;
  (void)!::read(report[0], &t, sizeof t);
  ::close(report[0]);
  ::waitpid(pid, nullptr, 0);
  return t;
}

void BM_LocalStackStartAndStop(benchmark::State& state) {
  Installation& inst = installation();
  double start = 0, stop = 0, own_start = 0, own_stop = 0;
  for (auto _ : state) {
    ComponentTimes own = component_times(inst.roots);
    if (own.start_s < 0 || own.stop_s < 0) {
      state.SkipWithError("the components did not start and stop on their own");
      return;
    }
    auto began = Clock::now();
    Installation::must(inst.nolt({"start"}));
    double s = seconds_since(began);
    began = Clock::now();
    Installation::must(inst.nolt({"stop"}));
    double t = seconds_since(began);
    start += s;
    stop += t;
    own_start += own.start_s;
    own_stop += own.stop_s;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["start_s"] = start / n;
  state.counters["own_start_s"] = own_start / n;
  state.counters["start_over_own_s"] = (start - own_start) / n;  // target <= 1.5
  state.counters["stop_s"] = stop / n;
  state.counters["own_stop_s"] = own_stop / n;
  state.counters["stop_over_own_s"] = (stop - own_stop) / n;  // target <= 1
}
BENCHMARK(BM_LocalStackStartAndStop)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

// utime + stime of a process, in seconds.
double process_cpu_s(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rss_kib(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

double self_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_LocalStackIdleSupervisor(benchmark::State& state) {
  Installation& inst = installation();
  Installation::must(inst.nolt({"start"}));
  RunningStack r = *inst.manifest().running;
  std::string lifecycle = (fs::path(r.supervisor_secret).parent_path() / "lifecycle.json").string();
  std::ifstream in(lifecycle);
  std::string bearer = nlohmann::json::parse(in).at("lifecycle_bearer").get<std::string>();
  constexpr int kTicks = 120;
  for (auto _ : state) {
    std::this_thread::sleep_for(2s);  // past the start's own calls
    double sup0 = process_cpu_s(r.supervisor.pid), self0 = self_cpu_s();
    long rss_minute = 0, rss_end = 0;
    std::atomic<int> failed{0};
    std::thread client([&] {
      auto next = Clock::now();
      for (int i = 0; i < kTicks; ++i) {
        auto channel =
            grpc::CreateChannel("unix:" + r.native_socket, grpc::InsecureChannelCredentials());
        auto stub = v1::LocalRuntimeControl::NewStub(channel);
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer " + bearer);
        context.set_deadline(std::chrono::system_clock::now() + 2s);
        v1::Empty request;
        v1::GetActivityResponse answer;
        if (!stub->GetActivity(&context, request, &answer).ok()) ++failed;
        next += 1s;
        std::this_thread::sleep_until(next);
      }
    });
    std::this_thread::sleep_for(60s);
    rss_minute = rss_kib(r.supervisor.pid);
    client.join();
    rss_end = rss_kib(r.supervisor.pid);
    double sup = process_cpu_s(r.supervisor.pid) - sup0, self = self_cpu_s() - self0;
    state.counters["supervisor_cpu_ms_per_tick"] = sup * 1000 / kTicks;
    state.counters["grpcpp_cpu_ms_per_tick"] = self * 1000 / kTicks;
    state.counters["cpu_ratio"] = self > 0 ? sup / self : 0;                       // target <= 2
    state.counters["rss_growth_kib"] = static_cast<double>(rss_end - rss_minute);  // <= 256
    state.counters["grpcpp_failures"] = failed.load();
  }
  Installation::must(inst.nolt({"stop"}));
}
BENCHMARK(BM_LocalStackIdleSupervisor)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
