// The stack's three components against the real programs, as an unprivileged user (PostgreSQL
// refuses root): Debian's PostgreSQL 15 copied into the installed layout, the ClickHouse
// stand-in as the installed clickhouse, and nolt-server beside a `nolt` path. ctest runs this
// binary through runuser.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "local-runtime/src/manifest.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/supervisor/stack_stop.h"
#include "local-runtime/tests/socket_util.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::bind_unix_socket;
using test::free_port;
using test::path_exists;
using test::run_for;
using test::tcp_listener;
using test::TempDir;

constexpr std::string_view kPgVersion = "15.0.0";
constexpr std::string_view kClickHouseVersion = "1.0.0";

// Real programs on a loaded machine: a start or a stop may take long.
constexpr std::chrono::milliseconds kRunLimit = 120s;

// The managed roots with both programs installed, a generation, the endpoints and a launch
// intent; `server` is what nolt-server beside the `nolt` path points at.
struct Stack {
  TempDir dir;
  RuntimeContext context;
  GenerationFiles generation;
  StackEndpoints endpoints;
  ComponentProcesses processes{2s};
  StackLimits limits;

  explicit Stack(const std::string& server = NOLT_SERVER_BINARY) {
    context.roots = roots_under_local_root(dir / "nolt").value();
    EXPECT_TRUE(prepare_managed_roots(context.roots).has_value());
    context.manifest.format_version = 1;
    context.manifest.postgresql.version = kPgVersion;
    context.manifest.clickhouse.version = kClickHouseVersion;
    context.manifest.launching = LaunchIntent{};
    const auto copy = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
    fs::path pg = postgresql_artifact_dir(context.roots, kPgVersion);
    fs::create_directories(pg);
    fs::copy("/usr/lib/postgresql/15/bin", pg / "bin", copy);
    fs::copy("/usr/lib/postgresql/15/lib", pg / "lib", copy);
    fs::copy("/usr/share/postgresql/15", pg / "share", copy);
    fs::path ch = clickhouse_binary_path(context.roots, kClickHouseVersion);
    fs::create_directories(ch.parent_path());
    fs::copy_file(NOLT_STANDIN_BINARY, ch);
    generation = prepare_generation_files(context.roots, free_port()).value();
    fs::create_directories(dir / "run/pg");
    fs::permissions(dir / "run", fs::perms::owner_all);
    fs::permissions(dir / "run/pg", fs::perms::owner_all);
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin/nolt") << "";
    fs::create_symlink(server, dir / "bin/nolt-server");
    endpoints = {dir / "run/pg", dir / "run/grpc.sock", dir / "run/upload.sock", dir / "bin/nolt"};
    // Shorter starts; the stops keep their own limits, which a loaded machine can need.
    limits.postgresql.ready = limits.clickhouse.ready = limits.server.ready = 30s;
  }

  std::string data(std::string_view name) const {
    return join_path(postgresql_data_dir(context.roots), name);
  }
  std::string log(std::string_view name) const {
    std::ifstream in(join_path(context.roots.state, name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::optional<nolt::Result<StartedStack>> start() {
    return run_for(start_stack_components(processes, context, generation, endpoints, tcp_listener(),
                                          tcp_listener(), limits),
                   kRunLimit);
  }
  std::optional<nolt::Result<void>> stop(StartedStack& stack) {
    return run_for(stop_stack(stack, context, generation, endpoints, limits), kRunLimit);
  }
};

TEST(StackComponents, StartsInOrderAndStopsWithEveryProof) {
  Stack s;
  auto started = s.start();
  ASSERT_TRUE(started.has_value()) << "start never completed";
  ASSERT_TRUE(started->has_value())
      << started->error().to_string() << s.log("clickhouse.log") << s.log("server.log");
  StartedStack& stack = **started;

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
  for (const StartedComponent* c : {&stack.server, &stack.clickhouse, &stack.postgresql}) {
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
         ::setenv("HOME", s.dir.path().c_str(), 1);
       },
       "", 4},
      {"ClickHouse store not writable",
       [](Stack& s) {
         fs::permissions(clickhouse_data_dir(s.context.roots),
                         fs::perms::owner_read | fs::perms::owner_exec);
       },
       "ClickHouse exited during startup: exit status: 1", 3},
      {"server program missing", [](Stack& s) { fs::remove(s.dir / "bin/nolt-server"); },
       "bundled nolt-server is missing: ", 3},
      {"grpc.sock already there", [](Stack& s) { bind_unix_socket(s.endpoints.grpc_socket); },
       "nolt-server exited during startup: ", 4},
  };
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    fs::create_directories(postgresql_data_dir(s.context.roots));
    c.arrange(s);
    auto started = s.start();
    ::setenv("HOME", saved_home.c_str(), 1);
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

}  // namespace
}  // namespace nolt_local
