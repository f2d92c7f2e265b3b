// nolt-testcat end to end, as the `postgres` user (PostgreSQL refuses root): a fresh install from
// the test artifact server, a second install that sends no request, two installs at once (one
// download of each archive), NOLT_LOCAL_NO_INSTALL, and the installed PostgreSQL tree run with
// the supervisor's arguments. The shipped nolt fails closed.
#include <pwd.h>
#include <signal.h>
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
  argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  return argv;
}

// A directory owned by postgres, with the local root below it.
struct Home {
  TempDir dir;
  std::string root = dir / "nolt";
  Home() {
    auto u = postgres_user();
    EXPECT_EQ(::chown(dir.path().c_str(), u.uid, u.gid), 0);
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> e = {
        {"PATH", "/usr/bin:/bin"}, {"NOLT_LOCAL_ROOT", root}, {"HOME", dir.path()}};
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
  auto one = std::async(std::launch::async, [&] { return h.nolt("install"); });
  auto two = std::async(std::launch::async, [&] { return h.nolt("install"); });
  Ran a = one.get(), b = two.get();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(s.requests(), 2u);
}

TEST(Testcat, NoInstallRefusesBeforeTouchingAnything) {
  Served s;
  Home h;
  Ran r = h.nolt("start", {{"NOLT_LOCAL_NO_INSTALL", " Yes "}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: local database artifacts are not installed; run `nolt install`\n");
  EXPECT_FALSE(fs::exists(h.root));
  EXPECT_EQ(s.requests(), 0u);

  ASSERT_EQ(h.nolt("install").status, 0);
  // Installed: start gets as far as the launcher.
  Ran start = h.nolt("start", {{"NOLT_LOCAL_NO_INSTALL", "1"}});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err, "error: the stack launcher is not built yet\n");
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
  ASSERT_EQ(h.as_owner({"/bin/mkdir", "-m", "0700", sock}).status, 0);

  Ran init = h.as_owner({bin + "/initdb", "-D", data, "--username=vadr2", "--auth-local=trust",
                         "--auth-host=reject", "--encoding=UTF8", "--no-locale"});
  ASSERT_EQ(init.status, 0) << init.err;

  std::vector<std::string> argv = as_postgres({bin + "/postgres", "-D", data});
  for (const auto& [k, v] : postgresql_settings()) {
    argv.insert(argv.end(), {"-c", k + "=" + v});
  }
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
    _exit(127);
  }
  std::vector<std::string> psql = {
      bin + "/psql", "-h",    sock, "-p",       std::to_string(kPgPort),
      "-U",          "vadr2", "-d", "postgres", "-Atc"};
  auto query = [&](const std::string& sql) {
    auto a = psql;
    a.push_back(sql);
    return h.as_owner(a);
  };
  bool ready = false;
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
  if (stop.status != 0) ::kill(server, SIGKILL);
  ::waitpid(server, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST(ShippedNolt, InstallFailsClosed) {
  TempDir dir;
  Ran r = test::run_program({NOLT_BINARY, "install"},
                            {{"PATH", "/usr/bin:/bin"}, {"NOLT_LOCAL_ROOT", dir / "nolt"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\nerror: download https://postgresql-releases.invalid/"), std::string::npos)
      << r.err;
  ManagedRoots roots = roots_under_local_root(dir / "nolt").value();
  EXPECT_FALSE(fs::exists(runtime_manifest_path(roots)));
  EXPECT_TRUE(fs::is_empty(downloads_dir(roots)));
  EXPECT_TRUE(fs::is_empty(artifacts_dir(roots)));
}

}  // namespace
}  // namespace nolt_local
