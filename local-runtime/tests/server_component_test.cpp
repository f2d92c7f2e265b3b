// The server component's start and stop against a fake nolt-server (tests/fake_server.py on
// grpcio) that reports what it inherited and can be told to ignore ShutdownLocal or SIGTERM,
// leave a child in its group or crash: the listeners on their own numbers when handed over
// crosswise, and the stop's outcome, warnings and socket clean-up for each fault.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "local-runtime/src/secrets.h"
#include "local-runtime/src/supervisor/stack_stop.h"
#include "local-runtime/tests/socket_util.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::bind_unix_socket;
using test::path_exists;
using test::run_io_for;
using test::tcp_listener;

// Moves `fd` onto `target`, close-on-exec as the supervisor's copies are.
nolt::UniqueFd park(nolt::UniqueFd fd, int target) {
  EXPECT_EQ(::dup3(fd.get(), target, O_CLOEXEC), target);
  return nolt::UniqueFd(target);
}

std::string authorization(const std::string& token) {
  auto metadata = bearer_metadata(token);
  EXPECT_TRUE(metadata.has_value());
  return metadata->at(0).second;
}

// Managed roots, a generation and the endpoints, with the fake as nolt-server beside `nolt`.
struct FakeServer {
  test::TempDir dir;
  supervisor::RuntimeContext context;
  GenerationFiles generation;
  supervisor::StackEndpoints endpoints;
  supervisor::ComponentProcesses processes{2s};
  supervisor::ServerStartLimits start_limits{10s, 50ms};
  supervisor::StackLimits stop_limits;
  std::string report = dir / "report";
  test::ScopedEnv env;

  explicit FakeServer(std::string faults)
      : env({{"NOLT_FAKE_SERVER", std::move(faults)}, {"NOLT_FAKE_SERVER_REPORT", report}}) {
    context.roots = roots_under_local_root(dir / "nolt").value();
    EXPECT_TRUE(prepare_managed_roots(context.roots).has_value());
    context.manifest.format_version = 1;
    context.manifest.launching = LaunchIntent{};
    generation = prepare_generation_files(context.roots, 18123).value();
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "bin");
    dir.write("bin/nolt", "");
    dir.write("bin/nolt-server", "#!/bin/sh\nexec /usr/bin/python3 " NOLT_FAKE_SERVER "\n", 0755);
    endpoints = {dir / "run/pg", dir / "run/grpc.sock", dir / "run/upload.sock", dir / "bin/nolt"};
    stop_limits.stop_wait = 3s;  // the fake reacts at once; a loaded machine needs some slack
    stop_limits.shutdown_request = 2s;
  }

  std::optional<nolt::Result<supervisor::StartedServer>> start(nolt::UniqueFd dashboard,
                                                               nolt::UniqueFd cdn) {
    return run_io_for(start_server(processes, context, generation, endpoints, "postgresql://x",
                                   std::move(dashboard), std::move(cdn), start_limits),
                      20s);
  }
  std::optional<nolt::Result<supervisor::StartedServer>> start() {
    return start(tcp_listener(), tcp_listener());
  }
  std::optional<nolt::Result<void>> stop(supervisor::StartedServer& server) {
    return run_io_for(
        stop_server(server.component, server.sockets, generation, endpoints, stop_limits), 20s);
  }
  std::vector<std::string> lines() const {
    std::ifstream in(report);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  size_t count(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& line : lines()) n += line.starts_with(prefix);
    return n;
  }
};

TEST(ServerComponent, CrosswiseListenersReachTheirOwnNumbers) {
  FakeServer f("");
  // The dashboard copy sits at the CDN's number and the CDN copy at the dashboard's.
  nolt::UniqueFd dashboard = park(tcp_listener(), supervisor::kCdnListenerFd);
  nolt::UniqueFd cdn = park(tcp_listener(), supervisor::kDashboardListenerFd);
  const std::string dashboard_addr = supervisor::listener_address(dashboard.get()).value();
  const std::string cdn_addr = supervisor::listener_address(cdn.get()).value();
  auto started = f.start(std::move(dashboard), std::move(cdn));
  ASSERT_TRUE(started && *started) << (started ? started->error().to_string() : "hung");
  // The supervisor's copies are closed once the server holds them.
  EXPECT_EQ(::fcntl(supervisor::kDashboardListenerFd, F_GETFD), -1);
  EXPECT_EQ(::fcntl(supervisor::kCdnListenerFd, F_GETFD), -1);

  auto lines = f.lines();
  ASSERT_GE(lines.size(), 5u) << f.dir.path();
  EXPECT_EQ(lines[0], "fd 200 " + dashboard_addr);
  EXPECT_EQ(lines[1], "fd 201 " + cdn_addr);
  EXPECT_EQ(lines[2], "env DASHBOARD_LISTEN_ADDR=" + dashboard_addr);
  EXPECT_EQ(lines[3], "env CDN_LISTEN_ADDR=" + cdn_addr);
  EXPECT_EQ(lines[4], "list " + authorization(f.generation.server_bearer));
  supervisor::StartedServer& server = **started;
  ASSERT_EQ(server.sockets.size(), 2u);
  EXPECT_EQ(server.sockets[0].path, f.endpoints.grpc_socket);
  EXPECT_EQ(server.sockets[1].path, f.endpoints.upload_socket);
  auto stopped = f.stop(server);
  ASSERT_TRUE(stopped && *stopped) << (stopped ? stopped->error().to_string() : "hung");
  EXPECT_EQ(f.count("shutdown " + authorization(f.generation.lifecycle_bearer)), 1u);
}

// Each case starts the fake with `faults`, optionally disturbs it, stops it and checks the
// outcome and warnings on standard error ("{group}" and "{grpc}" stand for the server's group and
// grpc.sock), the requests and SIGTERMs it saw and whether the owned sockets are gone.
struct StopCase {
  std::string name;
  std::string faults;
  std::function<void(FakeServer&, supervisor::StartedServer&)> arrange;
  std::string error;
  std::string warnings;
  size_t shutdowns;  // ShutdownLocal requests it received
  size_t sigterms;
  bool sockets_removed;
};

void wait_exited(supervisor::StartedServer& s) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, *s.component.child.pid(), &info, WEXITED | WNOWAIT), 0);
}

std::string expand(const std::string& text, const FakeServer& f, pid_t group) {
  return test::replace_all(test::replace_all(text, "{group}", std::to_string(group)), "{grpc}",
                           f.endpoints.grpc_socket);
}

TEST(ServerComponent, StopOutcomes) {
  const std::string sigterm_sent =
      "nolt-server did not stop after its shutdown request; sending SIGTERM\n";
  const std::string ended_by_sigterm =
      "nolt-server exited with signal: 15 (SIGTERM) after its shutdown request\n";
  const std::vector<StopCase> cases = {
      {"answers ShutdownLocal and exits", "", nullptr, "", "", 1, 0, true},
      {"ignores ShutdownLocal, ends by SIGTERM", "ignore_shutdown", nullptr, "",
       sigterm_sent + ended_by_sigterm, 1, 1, true},
      {"ignores ShutdownLocal and SIGTERM", "ignore_shutdown,ignore_sigterm", nullptr,
       "nolt-server did not stop within 3s", sigterm_sent, 1, 1, false},
      {"leaves a child in its group", "leave_child", nullptr,
       "nolt-server process group {group} still has a live member", "", 1, 0, false},
      {"crashed before the stop", "exit_when_ready",
       [](FakeServer&, supervisor::StartedServer& s) { wait_exited(s); }, "",
       "nolt-server had already exited with exit status: 3\n", 0, 0, true},
      // The server is unreachable on the new socket and ends by SIGTERM; the socket stays.
      {"grpc.sock made again by another process", "",
       [](FakeServer& f, supervisor::StartedServer&) {
         ASSERT_EQ(::unlink(f.endpoints.grpc_socket.c_str()), 0);
         ASSERT_TRUE(bind_unix_socket(f.endpoints.grpc_socket));
       },
       "owned socket changed before cleanup: {grpc}",
       "nolt-server shutdown request failed: connect to local native gRPC socket: connect to "
       "{grpc}: Connection refused\n" +
           sigterm_sent + ended_by_sigterm,
       0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer f(c.faults);
    auto started = f.start();
    ASSERT_TRUE(started && *started) << (started ? started->error().to_string() : "hung");
    supervisor::StartedServer& server = **started;
    const pid_t group = server.component.process_group;
    if (c.arrange) c.arrange(f, server);
    testing::internal::CaptureStderr();
    auto stopped = f.stop(server);
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stopped.has_value()) << "the stop hung";
    if (c.error.empty()) {
      EXPECT_TRUE(*stopped) << stopped->error().to_string();
      EXPECT_EQ(::kill(-group, 0), -1);
    } else {
      ASSERT_FALSE(*stopped);
      EXPECT_EQ(stopped->error().to_string(), expand(c.error, f, group));
    }
    EXPECT_EQ(warnings, expand(c.warnings, f, group));
    EXPECT_EQ(f.count("shutdown " + authorization(f.generation.lifecycle_bearer)), c.shutdowns);
    EXPECT_EQ(f.count("sigterm"), c.sigterms);
    // Sockets go only once the server is proven stopped, and a replaced one stays.
    EXPECT_EQ(path_exists(f.endpoints.grpc_socket), !c.sockets_removed);
    EXPECT_EQ(path_exists(f.endpoints.upload_socket), !c.sockets_removed);
    ::kill(-group, SIGKILL);
  }
}

TEST(ServerComponent, SocketThatIsNotASocketFailsTheStart) {
  // Ready, but upload.sock is a regular file: the start fails and the server is ended.
  FakeServer f("upload_not_socket");
  auto started = f.start();
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().to_string(), f.endpoints.upload_socket + " is not a Unix socket");
  EXPECT_EQ(f.count("sigterm"), 1u);
  const auto& groups = f.context.manifest.launching->child_process_groups;
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(::kill(-static_cast<pid_t>(groups[0]), 0), -1);
}

}  // namespace
}  // namespace nolt_local
