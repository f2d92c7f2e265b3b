// nolt-testcat end to end, as the `postgres` user (PostgreSQL refuses root): a fresh install from
// the test artifact server, a second install that sends no request, two installs at once (one
// download of each archive), NOLT_LOCAL_NO_INSTALL, and the installed PostgreSQL tree run with
// the supervisor's arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <thread>

#include "local-runtime/src/catalog.h"
#include "local-runtime/src/generation_files.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/tests/artifact_server.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

namespace fs = std::filesystem;
using test::ArtifactServer;
using test::Ran;
using test::TempDir;

// Runs the installer program as a real process against a local artifact server and judges it by
// exit status, output and the number of requests served. A test sets up its server and a fresh
// temporary root first, installs, and then may start the installed databases directly. Home runs
// commands as the postgres account, which needs a test process allowed to switch users and change
// ownership; the ClickHouse test runs under the test's own user instead. The artifact server and
// PostgreSQL use fixed ports, so these tests cannot overlap.
constexpr uint16_t kPgPort = 15432;

struct PostgresUser {
  uid_t uid;
  gid_t gid;
};
PostgresUser postgres_user() {
  passwd* pw = ::getpwnam("postgres");
  EXPECT_NE(pw, nullptr);
  return {pw->pw_uid, pw->pw_gid};
}

std::vector<std::string> as_postgres(std::vector<std::string> argv) {
  // The "--" ends runuser's own options, so flags such as initdb's -D reach the program. The path
  // is absolute because run_program does not search PATH.
  argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  return argv;
}

// A directory owned by postgres, with the local root below it.
struct Home {
  // Declared before `root`, whose initializer reads it.
  TempDir dir;
  std::string root = dir / "nolt";
  Home() {
    auto u = postgres_user();
    // The test's user creates the directory, so postgres could not create the local root in it
    // without this change of owner.
    EXPECT_EQ(::chown(dir.path().c_str(), u.uid, u.gid), 0);
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> e = {
        {"PATH", "/usr/bin:/bin"}, {"NOLT_LOCAL_ROOT", root}, {"HOME", dir.path()}};
    // merge keeps keys that are already present: `extra` can add NOLT_LOCAL_NO_INSTALL but cannot
    // replace PATH, HOME or the root.
    e.merge(extra);
    return e;
  }
  Ran nolt(const std::string& command, std::map<std::string, std::string> extra = {}) const {
    return test::run_program(as_postgres({NOLT_TESTCAT, command}), env(std::move(extra)));
  }
  Ran as_owner(std::vector<std::string> argv) const {
    return test::run_program(as_postgres(std::move(argv)), env());
  }
};

struct Served {
  // Declared before the server, which logs into it; destruction runs in reverse, so the server
  // goes before its log directory.
  TempDir logs;
  ArtifactServer server{
      test::artifacts_path("archives"), logs / "requests.log", {}, NOLT_TEST_ARTIFACT_PORT};
  size_t requests() const { return server.requests().size(); }
};

ArtifactPair test_catalog() {
  return load_artifact_catalog(current_platform()).value();
}

TEST(Testcat, InstallThenAgainWithoutRequests) {
  Served s;
  Home h;
  Ran first = h.nolt("install");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(first.out.starts_with("installed local database runtime for ")) << first.out;
  EXPECT_NE(first.err.find("downloading postgresql "), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("downloading clickhouse 25.3.14.14"), std::string::npos) << first.err;
  // One request per archive, PostgreSQL and ClickHouse. The count must still be 2 after the second
  // install.
  EXPECT_EQ(s.requests(), 2u);

  Ran again = h.nolt("install");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(s.requests(), 2u);
}

TEST(Testcat, TwoInstallsAtOnceDownloadOnce) {
  Served s;
  Home h;
  // launch::async starts the call on its own thread at once; a deferred call would run the
  // installs one after the other.
  auto one = std::async(std::launch::async, [&] { return h.nolt("install"); });
  auto two = std::async(std::launch::async, [&] { return h.nolt("install"); });
  Ran a = one.get(), b = two.get();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
  // Two independent downloads would have made 4 requests.
  EXPECT_EQ(s.requests(), 2u);
}

TEST(Testcat, NoInstallRefusesBeforeTouchingAnything) {
  Served s;
  Home h;
  // The blanks and the capital are deliberate: the setting must still count as on.
  Ran r = h.nolt("start", {{"NOLT_LOCAL_NO_INSTALL", " Yes "}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: local database artifacts are not installed; run `nolt install`\n");
  // The refusal has to come before even the root directory is created.
  EXPECT_FALSE(fs::exists(h.root));
  EXPECT_EQ(s.requests(), 0u);

  ASSERT_EQ(h.nolt("install").status, 0);
  // Installed: start brings the stack up without a further request.
  Ran start = h.nolt("start", {{"NOLT_LOCAL_NO_INSTALL", "1"}});
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_TRUE(start.out.starts_with("local stack is ready at http://127.0.0.1:")) << start.out;
  EXPECT_EQ(s.requests(), 2u);
  // Stops the stack before Home removes the directory it runs in.
  Ran stop = h.nolt("stop");
  EXPECT_EQ(stop.status, 0) << stop.err;
}

TEST(Testcat, InstalledPostgresqlRunsWithTheSupervisorsArguments) {
  Served s;
  Home h;
  ASSERT_EQ(h.nolt("install").status, 0);
  ManagedRoots roots = roots_under_local_root(h.root).value();
  ArtifactPair catalog = test_catalog();
  std::string bin = fs::path(postgres_binary_path(roots, catalog.postgresql.version)).parent_path();
  std::string data = h.dir / "pgdata";
  std::string sock = h.dir / "pgsock";
  // Made by postgres itself, so that the server may create its socket there.
  ASSERT_EQ(h.as_owner({"/bin/mkdir", "-m", "0700", sock}).status, 0);

  // Only socket logins are accepted, without a password, and TCP logins are rejected. That is why
  // the clients below pass the socket directory as -h.
  Ran init = h.as_owner({bin + "/initdb", "-D", data, "--username=vadr2", "--auth-local=trust",
                         "--auth-host=reject", "--encoding=UTF8", "--no-locale"});
  ASSERT_EQ(init.status, 0) << init.err;

  std::vector<std::string> argv = as_postgres({bin + "/postgres", "-D", data});
  for (const auto& [k, v] : postgresql_settings()) {
    argv.insert(argv.end(), {"-c", k + "=" + v});
  }
  // Placed after the shared settings, since the last -c for a name wins in PostgreSQL.
  argv.insert(argv.end(),
              {"-c", "unix_socket_directories=" + sock, "-c", "port=" + std::to_string(kPgPort)});
  pid_t server = ::fork();
  if (server == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(args[0], args.data());
    // Reached only if exec failed. _exit keeps the child from running the test process's exit
    // handlers or flushing its copied output buffers.
    _exit(127);
  }
  // -A and -t drop alignment and headers, so SELECT 1 prints just "1\n"; -c comes last because
  // query appends the SQL.
  std::vector<std::string> psql = {
      bin + "/psql", "-h",    sock, "-p",       std::to_string(kPgPort),
      "-U",          "vadr2", "-d", "postgres", "-Atc"};
  auto query = [&](const std::string& sql) {
    auto a = psql;
    a.push_back(sql);
    return h.as_owner(a);
  };
  bool ready = false;
  // Up to 300 tries with 100 ms pauses, about 30 seconds plus the time of the queries.
  for (int i = 0; i < 300 && !ready; ++i) {
    Ran r = query("SELECT 1");
    ready = r.status == 0 && r.out == "1\n";
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ready);
  EXPECT_EQ(query("SELECT 1 FROM pg_database WHERE datname = 'vadr2'").out, "");
  Ran created = h.as_owner(
      {bin + "/createdb", "-h", sock, "-p", std::to_string(kPgPort), "-U", "vadr2", "vadr2"});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(query("SELECT 1 FROM pg_database WHERE datname = 'vadr2'").out, "1\n");
  Ran stop = h.as_owner({bin + "/pg_ctl", "-D", data, "stop", "-m", "fast", "-w"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  int st = 0;
  // If the stop failed, the waitpid below could block forever, so the forked process is killed
  // first.
  if (stop.status != 0) ::kill(server, SIGKILL);
  ::waitpid(server, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// Binding port 0 makes the kernel choose a free port, which getsockname reads back. The socket is
// closed before returning so that the server can bind the number itself.
uint16_t ephemeral_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The installed ClickHouse executable (the stand-in) run as the supervisor runs it, with the
// generation's config.xml and users.xml.
TEST(Testcat, InstalledClickhouseServesWithTheGenerationFiles) {
  Served s;
  TempDir dir;
  std::string root = dir / "nolt";
  Ran install = test::run_program({NOLT_TESTCAT, "install"},
                                  {{"PATH", "/usr/bin:/bin"}, {"NOLT_LOCAL_ROOT", root}});
  ASSERT_EQ(install.status, 0) << install.err;
  ManagedRoots roots = roots_under_local_root(root).value();
  std::string binary = clickhouse_binary_path(roots, test_catalog().clickhouse.version);
  uint16_t port = ephemeral_port();
  GenerationFiles g = prepare_generation_files(roots, port).value();
  std::string pid_file = clickhouse_data_dir(roots) + "/clickhouse.pid";

  // Both rounds share the port, files and data directory, so the second also shows that the server
  // starts again after the first shutdown.
  for (std::string how : {"SYSTEM SHUTDOWN", "SIGTERM"}) {
    SCOPED_TRACE(how);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(g.directory.c_str()) != 0) _exit(126);
      // ClickHouse's watchdog would run the server in a child process; without it the forked pid
      // is the server's own, as the pid file check expects. A successful exec keeps this setting,
      // as no destructor runs.
      test::ScopedEnv env({{"CLICKHOUSE_WATCHDOG_ENABLE", "0"}});
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::string config = "--config-file=" + g.directory + "/config.xml";
      ::execl(binary.c_str(), binary.c_str(), "server", config.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 600 && !fs::exists(pid_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(pid_file));
    EXPECT_EQ(test::run_program({"/bin/cat", pid_file}, {}).out, std::to_string(pid) + "\n");
    std::string url = fmt::format("https://localhost:{}/", port);
    auto curl = [&](std::vector<std::string> extra, const std::string& body) {
      std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--cacert", g.clickhouse_cert_path,
                                       "--data-binary", body,  url};
      // Inserted before the last element, so the URL stays at the end after the headers.
      argv.insert(argv.end() - 1, extra.begin(), extra.end());
      return test::run_program(argv, {{"PATH", "/usr/bin:/bin"}});
    };
    std::vector<std::string> as_vadr2 = {"-H", "X-ClickHouse-User: vadr2", "-H",
                                         "X-ClickHouse-Key: " + g.clickhouse_password};
    Ran one = curl(as_vadr2, "SELECT 1");
    EXPECT_EQ(one.out, "1\n") << one.err;
    Ran wrong =
        curl({"-H", "X-ClickHouse-User: vadr2", "-H", "X-ClickHouse-Key: nope"}, "SELECT 1");
    // Without -f, curl prints the body of an HTTP error and still exits 0, so the refusal is
    // looked for in the output.
    EXPECT_NE(wrong.out.find("Authentication failed"), std::string::npos) << wrong.out;
    Ran locked_out = curl({}, "SELECT 1");  // the default user, no password
    EXPECT_NE(locked_out.out.find("Authentication failed"), std::string::npos) << locked_out.out;
    Ran plain = test::run_program({"/usr/bin/curl", "-sS", "--data-binary", "SELECT 1",
                                   fmt::format("http://127.0.0.1:{}/", port)},
                                  {{"PATH", "/usr/bin:/bin"}});
    EXPECT_NE(plain.status, 0);  // HTTPS only

    if (how == "SIGTERM") {
      ::kill(pid, SIGTERM);
    } else {
      curl(as_vadr2, "SYSTEM SHUTDOWN");
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // A leftover file would also end the next round's wait before its server had started.
    EXPECT_FALSE(fs::exists(pid_file));
  }
}

}  // namespace
}  // namespace nolt_local
