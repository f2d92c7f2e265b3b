// The stack's three components against the real programs, as an unprivileged user (PostgreSQL
// refuses root): Debian's PostgreSQL 15 copied into the installed layout, the ClickHouse
// stand-in as the installed clickhouse, and nolt-server beside a `nolt` path. ctest runs this
// binary through runuser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "local-runtime/src/manifest.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/supervisor/stack_stop.h"
#include "local-runtime/tests/stack_programs.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

constexpr std::string_view kPgVersion = "15.0.0";
constexpr std::string_view kClickHouseVersion = "1.0.0";

template <typename T>
std::optional<T> run_for(asio::awaitable<T> task, std::chrono::milliseconds limit = 120s) {
  asio::io_context io;
  std::optional<T> out;
  auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); };
  asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run_for(limit);
  return out;
}

nolt::UniqueFd tcp_listener() {
  nolt::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd.get(), 16), 0);
  return fd;
}

uint16_t free_port() {
  auto fd = tcp_listener();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void bind_unix_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  ::close(fd);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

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
    test::install_stack_programs(context.roots, kPgVersion, kClickHouseVersion,
                                 NOLT_STANDIN_BINARY);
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
                                          tcp_listener(), limits));
  }
  std::optional<nolt::Result<void>> stop(StartedStack& stack) {
    return run_for(stop_stack(stack, context, generation, endpoints, limits));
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
  EXPECT_TRUE(exists(s.endpoints.grpc_socket));
  EXPECT_TRUE(exists(s.data("postmaster.pid")));
  EXPECT_TRUE(stack.dashboard_listener && stack.cdn_listener);

  auto stopped = s.stop(stack);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->has_value()) << stopped->error().to_string();
  for (const StartedComponent* c : {&stack.server, &stack.clickhouse, &stack.postgresql}) {
    EXPECT_EQ(::kill(-c->process_group, 0), -1) << c->name;
  }
  EXPECT_FALSE(exists(s.endpoints.grpc_socket));
  EXPECT_FALSE(exists(s.endpoints.upload_socket));
  EXPECT_FALSE(exists(s.data("postmaster.pid")));
  EXPECT_FALSE(exists(s.endpoints.postgresql_socket_dir + "/.s.PGSQL.15432"));
  EXPECT_FALSE(exists(join_path(clickhouse_data_dir(s.context.roots), "clickhouse.pid")));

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
    EXPECT_FALSE(exists(s.data("postmaster.pid")));
  }
}

}  // namespace
}  // namespace nolt_local
