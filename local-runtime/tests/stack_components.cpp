// The stack's three components against the real programs, as an unprivileged user (PostgreSQL
// refuses root): Debian's PostgreSQL 15 copied into the installed layout, the ClickHouse
// stand-in as the installed clickhouse, and nolt-server beside a `nolt` path. ctest runs this
// binary through runuser.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "local-runtime/src/manifest.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/supervisor/stack_stop.h"
#include "local-runtime/tests/installed_runtime.h"
#include "local-runtime/tests/socket_util.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::bind_unix_socket;
using test::free_port;
using test::path_exists;
using test::run_io_for;
using test::tcp_listener;
using test::TempDir;

// Real programs on a loaded machine: a start or a stop may take long.
constexpr std::chrono::milliseconds kRunLimit = 120s;

// An installed runtime in a fresh directory; `server` is what nolt-server beside the `nolt` path
// points at.
struct Stack {
  TempDir dir;
  supervisor::RuntimeContext context;
  GenerationFiles generation;
  supervisor::StackEndpoints endpoints;
  // A stand-in stopping on a loaded machine took over 2 s and read as one that ignores SIGTERM.
  supervisor::ComponentProcesses processes{10s};
  supervisor::StackLimits limits;
  // Variables a case sets for start() alone.
  test::ScopedEnv start_env;

  explicit Stack(const std::string& server = NOLT_SERVER_BINARY) {
    auto laid =
        test::lay_out_installed_runtime(dir.path(), server, NOLT_STANDIN_BINARY, test::free_port());
    EXPECT_TRUE(laid.has_value()) << laid.error().to_string();
    context = std::move(laid->context);
    generation = std::move(laid->generation);
    endpoints = std::move(laid->endpoints);
    // Shorter starts; the stops keep their own limits, which a loaded machine can need.
    limits.postgresql.ready = limits.clickhouse.ready = limits.server.ready = 30s;
  }

  // The stand-in's faults, beside its store.
  void standin_faults(std::string_view json) const {
    std::ofstream(join_path(clickhouse_data_dir(context.roots), "standin-faults.json")) << json;
  }
  // pg_ctl of the installed layout fails with "no" on standard error.
  void failing_pg_ctl() const {
    std::string postgres = postgres_binary_path(context.roots, test::kTestPgVersion);
    std::string pg_ctl = postgres.substr(0, postgres.rfind('/')) + "/pg_ctl";
    fs::remove(pg_ctl);
    dir.write(pg_ctl.substr(dir.path().size() + 1), "#!/bin/sh\nprintf no >&2\nexit 1\n", 0755);
  }
  // Ends whatever a case left running (a fail-closed hold keeps its children) and reaps it.
  void end_leftovers() const {
    for (uint32_t group : context.manifest.launching->child_process_groups) {
      ::kill(-static_cast<pid_t>(group), SIGKILL);
      ::waitpid(static_cast<pid_t>(group), nullptr, 0);
    }
  }
  std::string data(std::string_view name) const {
    return join_path(postgresql_data_dir(context.roots), name);
  }
  std::string log(std::string_view name) const {
    std::ifstream in(join_path(context.roots.state, name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::optional<nolt::Result<supervisor::StartedStack>> start() {
    return run_io_for(start_stack_components(processes, context, generation, endpoints,
                                             tcp_listener(), tcp_listener(), limits),
                      kRunLimit);
  }
  std::optional<nolt::Result<void>> stop(supervisor::StartedStack& stack) {
    return run_io_for(stop_stack(stack, context, generation, endpoints, limits), kRunLimit);
  }
};

TEST(StackComponents, StartsInOrderAndStopsWithEveryProof) {
  Stack s;
  auto started = s.start();
  ASSERT_TRUE(started.has_value()) << "start never completed";
  ASSERT_TRUE(started->has_value())
      << started->error().to_string() << s.log("clickhouse.log") << s.log("server.log");
  supervisor::StartedStack& stack = **started;

  EXPECT_EQ(stack.database_url, fmt::format("postgresql://vadr2@localhost/vadr2?host={}&port=15432",
                                            s.endpoints.postgresql_socket_dir));
  const auto& groups = s.context.manifest.launching->child_process_groups;
  ASSERT_EQ(groups.size(), 4u);  // initdb, PostgreSQL, ClickHouse, server
  EXPECT_EQ(groups[1], static_cast<uint32_t>(stack.postgresql.process_group));
  EXPECT_EQ(groups[2], static_cast<uint32_t>(stack.clickhouse.process_group));
  EXPECT_EQ(groups[3], static_cast<uint32_t>(stack.server.process_group));
  auto on_disk = read_runtime_manifest_file(runtime_manifest_path(s.context.roots));
  ASSERT_TRUE(on_disk.has_value()) << on_disk.error().to_string();
  EXPECT_EQ(on_disk->launching, s.context.manifest.launching);
  EXPECT_TRUE(path_exists(s.endpoints.grpc_socket));
  EXPECT_TRUE(path_exists(s.data("postmaster.pid")));
  EXPECT_TRUE(stack.dashboard_listener && stack.cdn_listener);

  auto stopped = s.stop(stack);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->has_value()) << stopped->error().to_string();
  for (const supervisor::StartedComponent* c :
       {&stack.server, &stack.clickhouse, &stack.postgresql}) {
    EXPECT_EQ(::kill(-c->process_group, 0), -1) << c->name;
  }
  EXPECT_FALSE(path_exists(s.endpoints.grpc_socket));
  EXPECT_FALSE(path_exists(s.endpoints.upload_socket));
  EXPECT_FALSE(path_exists(s.data("postmaster.pid")));
  EXPECT_FALSE(path_exists(s.endpoints.postgresql_socket_dir + "/.s.PGSQL.15432"));
  EXPECT_FALSE(path_exists(join_path(clickhouse_data_dir(s.context.roots), "clickhouse.pid")));

  // A second start finds the cluster and the database: no initdb.
  s.context.manifest.launching = LaunchIntent{};
  auto again = s.start();
  ASSERT_TRUE(again && again->has_value()) << (again ? again->error().to_string() : "hung");
  EXPECT_EQ(s.context.manifest.launching->child_process_groups.size(), 3u);
  auto stopped_again = s.stop(**again);
  ASSERT_TRUE(stopped_again.has_value());
  EXPECT_TRUE(stopped_again->has_value()) << stopped_again->error().to_string();
}

// Each case arranges one fault; the start fails with `error` (a prefix) and leaves nothing
// running, or, with an empty `error`, succeeds and is stopped.
struct FailureCase {
  std::string name;
  std::function<void(Stack&)> arrange;
  std::string error;
  size_t groups;  // recorded in the launch intent
};

TEST(StackComponents, FailedStartsStopWhatRuns) {
  const std::vector<FailureCase> cases = {
      {"stray file in the data directory", [](Stack& s) { std::ofstream(s.data("stray")) << "x"; },
       "initialize PostgreSQL failed: ", 1},
      {"cluster of another version",
       [](Stack& s) { std::ofstream(s.data("PG_VERSION")) << "9.6\n"; },
       "PostgreSQL exited during startup: exit status: ", 1},
      {"psqlrc that echoes",
       [](Stack& s) {
         std::ofstream(s.dir / ".psqlrc") << "\\echo hello\n\\timing on\n";
         s.start_env.set("HOME", s.dir.path());
       },
       "", 4},
      {"ClickHouse store not writable",
       [](Stack& s) {
         fs::permissions(clickhouse_data_dir(s.context.roots),
                         fs::perms::owner_read | fs::perms::owner_exec);
       },
       "ClickHouse exited during startup: exit status: 1", 3},
      {"stand-in answers the probe with 401",
       [](Stack& s) {
         s.limits.clickhouse.ready = 3s;
         s.standin_faults(
             R"({"faults": [{"match": "SELECT 1", "action": "answer", "status": 401}]})");
       },
       "ClickHouse did not become ready", 3},
      {"stand-in answers the probe with 2",
       [](Stack& s) {
         s.limits.clickhouse.ready = 3s;
         s.standin_faults(
             R"({"faults": [{"match": "SELECT 1", "action": "answer", "body": "2\n"}]})");
       },
       "ClickHouse did not become ready", 3},
      {"ClickHouse key not PEM",
       [](Stack& s) {
         std::ofstream(join_path(s.generation.directory, "clickhouse.key"), std::ios::trunc)
             << "not a key\n";
       },
       "ClickHouse exited during startup: exit status: 1", 3},
      {"stand-in exits at once", [](Stack& s) { s.standin_faults(R"({"exit_at_once": 7})"); },
       "ClickHouse exited during startup: exit status: 7", 3},
      {"server program missing", [](Stack& s) { fs::remove(s.dir / "bin/nolt-server"); },
       "bundled nolt-server is missing: ", 3},
      {"grpc.sock already there",
       [](Stack& s) { ASSERT_TRUE(bind_unix_socket(s.endpoints.grpc_socket)); },
       "nolt-server exited during startup: ", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    fs::create_directories(postgresql_data_dir(s.context.roots));
    c.arrange(s);
    auto started = s.start();
    s.start_env.restore();
    ASSERT_TRUE(started.has_value()) << "start never completed";
    EXPECT_EQ(s.context.manifest.launching->child_process_groups.size(), c.groups);
    if (c.error.empty()) {
      ASSERT_TRUE(started->has_value()) << started->error().to_string();
      auto stopped = s.stop(**started);
      EXPECT_TRUE(stopped && stopped->has_value());
    } else {
      ASSERT_FALSE(started->has_value());
      EXPECT_TRUE(started->error().to_string().starts_with(c.error))
          << started->error().to_string();
    }
    for (uint32_t group : s.context.manifest.launching->child_process_groups) {
      EXPECT_EQ(::kill(-static_cast<pid_t>(group), 0), -1) << group;
    }
    EXPECT_FALSE(path_exists(s.data("postmaster.pid")));
  }
}

constexpr std::string_view kHeldNote =
    "; retaining child handles and the runtime lock for fail-closed diagnosis\n";

// Runs a start expected to hold fail-closed, with standard error sent to a file; returns what
// was written there once the hold's note appears, or when the limit passed or the start ended.
std::string run_until_held(const Stack& s,
                           asio::awaitable<nolt::Result<supervisor::StartedStack>> task,
                           std::chrono::milliseconds limit = kRunLimit) {
  const std::string path = s.dir / "supervisor.log";
  nolt::UniqueFd log(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  nolt::UniqueFd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  ::fflush(stderr);
  ::dup2(log.get(), STDERR_FILENO);
  asio::io_context io;
  bool ended = false;
  auto body = [&]() -> asio::awaitable<void> {
    (void)co_await std::move(task);
    ended = true;
  };
  asio::co_spawn(io, body(), asio::detached);
  std::string written;
  for (auto end = std::chrono::steady_clock::now() + limit;
       !ended && std::chrono::steady_clock::now() < end &&
       written.find(kHeldNote) == std::string::npos;) {
    io.run_for(100ms);
    std::ifstream in(path);
    written.assign(std::istreambuf_iterator<char>(in), {});
  }
  ::dup2(saved.get(), STDERR_FILENO);
  return written;
}

// Clean-ups that cannot be proven: the start never returns, and the supervisor's log holds the
// start's error with each clean-up's outcome ("{dir}" is the test's directory).
TEST(StackComponents, UnprovenCleanUpsFailClosed) {
  struct Case {
    std::string name;
    std::function<void(Stack&)> arrange;
    std::string held;
  };
  const std::string probe_401 =
      R"({"faults": [{"match": "SELECT 1", "action": "answer", "status": 401}])";
  const std::vector<Case> cases = {
      {"server missing, ClickHouse keeps its pid file",
       [](Stack& s) {
         fs::remove(s.dir / "bin/nolt-server");
         s.standin_faults(R"({"keep_pid_file": true})");
       },
       "server startup failed: bundled nolt-server is missing: {dir}/bin/nolt-server; ClickHouse "
       "cleanup: failed (ClickHouse pidfile remains after shutdown); PostgreSQL cleanup: stopped"},
      {"ClickHouse not ready, pg_ctl fails",
       [&](Stack& s) {
         s.limits.clickhouse.ready = 3s;
         s.standin_faults(probe_401 + "}");
         s.failing_pg_ctl();
       },
       "ClickHouse startup failed: ClickHouse did not become ready; PostgreSQL cleanup failed: "
       "stop PostgreSQL failed: no"},
      {"ClickHouse not ready and ignoring SIGTERM",
       [&](Stack& s) {
         s.limits.clickhouse.ready = 3s;
         s.standin_faults(probe_401 + R"(, "ignore_sigterm": true})");
       },
       "ClickHouse ignored SIGTERM after startup failure: ClickHouse did not become ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    c.arrange(s);
    const std::string held = test::replace_all(c.held, "{dir}", s.dir.path());
    std::string log =
        run_until_held(s, start_stack_components(s.processes, s.context, s.generation, s.endpoints,
                                                 tcp_listener(), tcp_listener(), s.limits));
    EXPECT_TRUE(log.ends_with(held + std::string(kHeldNote))) << log;
    s.end_leftovers();
  }
}

// The stand-in started alone and stopped: each fault that keeps the stop from its proof.
TEST(StackComponents, ClickHouseStopProofs) {
  struct Case {
    std::string name;
    std::string faults;
    std::chrono::milliseconds stop_wait;
    std::string error;  // "{group}": the stand-in's group; empty: a clean stop
  };
  const std::vector<Case> cases = {
      {"clean", "{}", 20s, ""},
      {"ignores SYSTEM SHUTDOWN",
       R"({"faults": [{"match": "SYSTEM SHUTDOWN", "action": "answer"}]})", 2s,
       "ClickHouse did not stop within 2s"},
      {"keeps its pid file", R"({"keep_pid_file": true})", 20s,
       "ClickHouse pidfile remains after shutdown"},
      {"leaves a child in its group", R"({"leave_child": true})", 20s,
       "ClickHouse process group {group} still has a live member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    s.standin_faults(c.faults);
    s.limits.stop_wait = c.stop_wait;
    auto started = run_io_for(
        start_clickhouse(s.processes, s.context, s.generation, s.limits.clickhouse), kRunLimit);
    ASSERT_TRUE(started && *started)
        << (started ? started->error().to_string() : "hung") << s.log("clickhouse.log");
    supervisor::StartedClickHouse& ch = **started;
    auto stopped =
        run_io_for(stop_clickhouse(ch.component, ch.client, s.context.roots, s.limits), kRunLimit);
    ASSERT_TRUE(stopped.has_value()) << "the stop hung";
    if (c.error.empty()) {
      EXPECT_TRUE(*stopped) << stopped->error().to_string();
    } else {
      ASSERT_FALSE(*stopped);
      EXPECT_EQ(stopped->error().to_string(),
                test::replace_all(c.error, "{group}", std::to_string(ch.component.process_group)));
    }
    s.end_leftovers();
  }
}

// Every component's stop runs whatever the others returned, and the errors join in stop order.
TEST(StackComponents, EveryStopRunsAndTheErrorsJoin) {
  test::ScopedEnv env(
      {{"NOLT_FAKE_SERVER", "leave_child"}, {"NOLT_FAKE_SERVER_REPORT", "/dev/null"}});
  test::TempDir bin;
  std::string fake =
      bin.write("nolt-server", "#!/bin/sh\nexec /usr/bin/python3 " NOLT_FAKE_SERVER "\n", 0755);
  Stack s(fake);
  s.standin_faults(R"({"keep_pid_file": true})");
  auto started = s.start();
  ASSERT_TRUE(started && *started) << (started ? started->error().to_string() : "hung");
  supervisor::StartedStack& stack = **started;
  s.failing_pg_ctl();
  auto stopped = s.stop(stack);
  ASSERT_TRUE(stopped.has_value());
  ASSERT_FALSE(*stopped);
  EXPECT_EQ(stopped->error().to_string(),
            fmt::format("nolt-server process group {} still has a live member; ClickHouse pidfile "
                        "remains after shutdown; stop PostgreSQL failed: no",
                        stack.server.process_group));
  // ClickHouse itself went; its pid file is left for the next launch's recovery.
  EXPECT_EQ(::kill(-stack.clickhouse.process_group, 0), -1);
  EXPECT_TRUE(path_exists(join_path(clickhouse_data_dir(s.context.roots), "clickhouse.pid")));
  s.end_leftovers();
}

}  // namespace
}  // namespace nolt_local
