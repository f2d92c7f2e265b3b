// The fixed shapes of the stack's start and the socket proofs of its stop, without the programs.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "local-runtime/src/supervisor/postgres_start.h"
#include "local-runtime/src/supervisor/server_start.h"
#include "local-runtime/src/supervisor/stack_stop.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

using test::TempDir;

// Pins the exact argument lists, connection URL and environment that the start builds for its
// programs, then the rules for removing a Unix socket and for locating nolt-server. The first
// three tests compare returned values only, so they need no running program. The last two work on
// real files in a fresh temporary directory, and their steps run in order because each one changes
// what the next finds at the same path.
TEST(StackParts, PostgresArgumentVectors) {
  EXPECT_EQ(supervisor::initdb_args("/d"),
            (std::vector<std::string>{"-D", "/d", "--username=vadr2", "--auth-local=trust",
                                      "--auth-host=reject", "--encoding=UTF8", "--no-locale"}));
  auto args = supervisor::postgres_args("/d", "/s");
  ASSERT_EQ(args.size(), 2u + 2 * 13 + 4);
  // Settings come as "-c", "name=value" pairs after the first two arguments, so values sit at odd
  // indexes: the 13 fixed pairs fill 2 to 27, with the first value at 3 and the last at 27. An
  // empty listen_addresses turns TCP off, leaving only the Unix socket.
  EXPECT_EQ(args[3], "listen_addresses=");
  EXPECT_EQ(args[27], "full_page_writes=on");
  EXPECT_EQ((std::vector<std::string>(args.end() - 4, args.end())),
            (std::vector<std::string>{"-c", "unix_socket_directories=/s", "-c", "port=15432"}));
  auto psql = supervisor::psql_args("/s", "SELECT 1");
  // -X keeps psql from reading a user's psqlrc, whose output would mix with the query's result; -w
  // makes it fail rather than wait at a password prompt.
  EXPECT_EQ(psql[0], "-X");
  EXPECT_EQ(psql[1], "-w");
  EXPECT_EQ(psql.back(), "SELECT 1");
}

TEST(StackParts, DatabaseUrlEncodesOnlyWhatWouldChangeIt) {
  EXPECT_EQ(supervisor::postgresql_url("/run/user/1000/nolt/pg"),
            "postgresql://vadr2@localhost/vadr2?host=/run/user/1000/nolt/pg&port=15432");
  // Slashes stay as they are, but a raw & would end the host parameter early and a raw % would be
  // read as the start of an escape.
  EXPECT_EQ(supervisor::postgresql_url("/tmp/a%b&c=d e"),
            "postgresql://vadr2@localhost/vadr2?host=/tmp/a%25b%26c%3Dd%20e&port=15432");
}

TEST(StackParts, ServerEnvironmentInOrder) {
  GenerationFiles g;
  g.clickhouse_port = 8443;
  auto env =
      supervisor::server_environment({"/d", "/s", "/c"}, g, {"/pg", "/g.sock", "/u.sock", "/nolt"},
                                     "url", "127.0.0.1:1", "127.0.0.1:2");
  std::vector<std::string> names;
  for (const auto& [k, v] : env) names.push_back(k);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "NOLT_SERVER_MODE", "DATABASE_URL", "CLICKHOUSE_URL", "CLICKHOUSE_USER",
                "CLICKHOUSE_PASSWORD", "CLICKHOUSE_SERVER_CERT_PATH", "LOCAL_GRPC_SOCKET",
                "LOCAL_CDN_UPLOAD_SOCKET", "LOCAL_AUTH_SECRET_PATH",
                "LOCAL_SERVER_LIFECYCLE_SECRET_PATH", "DASHBOARD_LISTEN_ADDR",
                "DASHBOARD_LISTENER_FD", "CDN_LISTEN_ADDR", "CDN_LISTENER_FD", "NOLT_CDN_ROOT"}));
  // These indexes follow the name list above: 2 is CLICKHOUSE_URL, 11 and 13 are the two listener
  // descriptors, 14 is NOLT_CDN_ROOT.
  EXPECT_EQ(env[2].second, "https://localhost:8443");
  EXPECT_EQ(env[11].second, "200");
  EXPECT_EQ(env[13].second, "201");
  EXPECT_EQ(env[14].second, "/d/cdn");
}

// Closing the descriptor does not unlink the path, so the socket file stays behind for the test to
// inspect.
void bind_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST(StackParts, OwnedSocketsGoOnlyWhileTheyAreTheSame) {
  TempDir dir;
  const std::string path = dir / "grpc.sock";
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's error text open.
  EXPECT_EQ(
      supervisor::record_owned_socket(path).error().to_string().rfind("inspect owned socket ", 0),
      0u);
  dir.write("grpc.sock", "file");
  EXPECT_EQ(supervisor::record_owned_socket(path).error().to_string(),
            path + " is not a Unix socket");
  ::unlink(path.c_str());

  bind_unix(path);
  auto owned = supervisor::record_owned_socket(path);
  ASSERT_TRUE(owned.has_value());
  // Replaced by another socket (the first kept aside, so its inode is not reused): left alone.
  ASSERT_EQ(::rename(path.c_str(), (dir / "aside.sock").c_str()), 0);
  bind_unix(path);
  EXPECT_EQ(supervisor::remove_owned_socket(*owned).error().to_string(),
            "owned socket changed before cleanup: " + path);
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);

  // Recording again takes the identity of the replacement, so the removal refused above now
  // succeeds.
  auto again = supervisor::record_owned_socket(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(supervisor::remove_owned_socket(*again).has_value());
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  // A missing path counts as success, so cleanup can be repeated.
  EXPECT_TRUE(supervisor::remove_owned_socket(*again).has_value());  // already gone
}

TEST(StackParts, ServerProgramBesideTheCanonicalExecutable) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real");
  dir.write("real/nolt", "");
  dir.write("real/nolt-server", "", 0755);
  std::filesystem::create_symlink(dir / "real/nolt", dir / "nolt");
  // No nolt-server lies beside the link itself, so the lookup succeeds only by resolving the link
  // first.
  EXPECT_EQ(supervisor::server_program_path(dir / "nolt").value(), dir / "real/nolt-server");
  std::filesystem::remove(dir / "real/nolt-server");
  EXPECT_EQ(supervisor::server_program_path(dir / "nolt").error().to_string(),
            "bundled nolt-server is missing: " + dir / "real/nolt-server");
}

}  // namespace
}  // namespace nolt_local
