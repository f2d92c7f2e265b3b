// The `nolt` command line beside its floors, in the same run: `nolt --version` and the prologue
// with a manifest load (`open --expected-installation-uuid` on an installed root) against
// spawning /bin/true the same way; and call_get_activity (a new connection per call) against
// grpc++ with a new channel per call, both on one grpc++ server's Unix socket. Each benchmark
// reports the two medians and their ratio.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "common/async/runtime.h"
#include "local-runtime/src/catalog.h"
#include "local-runtime/src/clients.h"
#include "local-runtime/src/commands/cli.h"
#include "local-runtime/src/identity.h"
#include "local-runtime/src/manifest.h"
#include "proto/nolt_local_v1.grpc.pb.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace v1 = nolt::local::v1;

double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Spawns argv with stdio on /dev/null and waits; the wall time in microseconds.
double spawn_wait_us(const std::vector<std::string>& argv, char** envp) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd)
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp) == 0)
    ::waitpid(pid, nullptr, 0);
  auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  ::posix_spawn_file_actions_destroy(&actions);
  return took;
}

void report(benchmark::State& state, const std::vector<double>& ours,
            const std::vector<double>& floor, const char* ours_name, const char* floor_name) {
  double a = median_us(ours), b = median_us(floor);
  state.counters[std::string(ours_name) + "_p50_us"] = a;
  state.counters[std::string(floor_name) + "_p50_us"] = b;
  state.counters["ratio"] = b > 0 ? a / b : 0;
}

void run_against_true(benchmark::State& state, const std::vector<std::string>& nolt_args,
                      char** envp) {
  std::vector<double> ours, floor;
  for (auto _ : state) {
    floor.push_back(spawn_wait_us({"/bin/true"}, envp));
    ours.push_back(spawn_wait_us(nolt_args, envp));
  }
  report(state, ours, floor, "nolt", "true");
}

void BM_NoltVersion(benchmark::State& state) {
  run_against_true(state, {NOLT_BINARY, "--version"}, environ);
}
BENCHMARK(BM_NoltVersion)->UseRealTime()->Iterations(200);

// An installed root: identity and manifest, so the command loads and validates the manifest
// (and then stops, as it does before the launcher exists).
void BM_NoltOpenExpectedInstallation(benchmark::State& state) {
  std::string root = fmt::format("/tmp/nolt-cli-bench-{}", ::getpid());
  nolt_local::ManagedRoots roots = *nolt_local::roots_under_local_root(root);
  (void)nolt_local::prepare_managed_roots(roots);
  nolt_local::Uuid uuid = *nolt_local::ensure_installation_uuid(roots);
  auto catalog = *nolt_local::load_artifact_catalog(nolt_local::current_platform());
  (void)nolt_local::write_runtime_manifest(
      nolt_local::new_runtime_manifest(std::string(nolt_local::commands::kNoltVersion), catalog.postgresql,
                                       catalog.clickhouse, uuid, 20000, 20001),
      nolt_local::runtime_manifest_path(roots));
  std::string env_root = "NOLT_LOCAL_ROOT=" + root;
  std::string env_path = "PATH=/usr/bin:/bin";
  char* envp[] = {env_root.data(), env_path.data(), nullptr};
  run_against_true(state,
                   {NOLT_BINARY, "open", "--no-browser", "--expected-installation-uuid",
                    nolt_local::to_string(uuid)},
                   envp);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_NoltOpenExpectedInstallation)->UseRealTime()->Iterations(200);

class Control final : public v1::LocalRuntimeControl::Service {
  grpc::Status GetActivity(grpc::ServerContext*, const v1::Empty*,
                           v1::GetActivityResponse* out) override {
    out->set_keepalive_idle_for_ms(1234);
    out->set_frontend_connections(1);
    return grpc::Status::OK;
  }
};

void BM_GetActivityNewConnectionPerCall(benchmark::State& state) {
  std::string sock = fmt::format("/tmp/nolt-cli-bench-{}.sock", ::getpid());
  std::filesystem::remove(sock);
  Control service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + sock, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  const std::string token(43, 'A');
  auto rt = nolt::async::Runtime::start();
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    ours.push_back((*rt)->block_on([&]() -> boost::asio::awaitable<double> {
      auto start = Clock::now();
      auto r = co_await nolt_local::call_get_activity(sock, token, std::chrono::seconds(5));
      if (!r) std::abort();
      co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }()));
    auto start = Clock::now();
    auto channel = grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials());
    auto stub = v1::LocalRuntimeControl::NewStub(channel);
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer " + token);
    v1::Empty request;
    v1::GetActivityResponse answer;
    if (!stub->GetActivity(&context, request, &answer).ok()) std::abort();
    theirs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, ours, theirs, "nolt", "grpcpp");
  server->Shutdown();
  std::filesystem::remove(sock);
}
BENCHMARK(BM_GetActivityNewConnectionPerCall)->UseRealTime()->Iterations(500);

}  // namespace
