// The local stack end to end through nolt-testcat, as the unprivileged `postgres` user, on one
// installation made once from the test artifact server: start, ensure and stop with everything
// the stack made removed; the supervisor stopping the stack on SIGTERM, on a killed server and
// when idle; a launcher killed mid-launch; two launches at once; a dead supervisor that left live
// components; a launch waiting on `stop --hold`. Tests run in order, each leaving the stack
// stopped.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "local-runtime/src/catalog.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/supervisor/control.h"
#include "local-runtime/tests/artifact_server.h"
#include "local-runtime/tests/as_postgres.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::alive;
using test::AsPostgres;
using test::eventually;
using test::Ran;
using test::TempDir;

// One installation for the whole run, owned by postgres.
struct Installation {
  TempDir dir;
  std::string root = dir / "nolt";
  ManagedRoots roots = roots_under_local_root(root).value();

  Installation() {
    passwd* pw = ::getpwnam("postgres");
    EXPECT_EQ(::chown(dir.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> e = {
        {"PATH", "/usr/bin:/bin"}, {"NOLT_LOCAL_ROOT", root}, {"HOME", dir.path()}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  std::unique_ptr<AsPostgres> spawn(std::vector<std::string> args,
                                    std::map<std::string, std::string> extra = {}) const {
    args.insert(args.begin(), NOLT_TESTCAT);
    return std::make_unique<AsPostgres>(std::move(args), env(std::move(extra)));
  }
  Ran nolt(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) const {
    return spawn(std::move(args), std::move(extra))->finish();
  }
  RuntimeManifest manifest() const {
    return read_runtime_manifest_file(runtime_manifest_path(roots)).value();
  }
  std::optional<RunningStack> running() const { return manifest().running; }
  std::string log(std::string_view name) const {
    return AsPostgres::slurp(join_path(roots.state, name));
  }
};

Installation* installation = nullptr;

class LaunchE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TempDir logs;
    test::ArtifactServer server(test::artifacts_path("archives"), logs / "requests.log", {},
                                NOLT_TEST_ARTIFACT_PORT);
    installation = new Installation;
    Ran r = installation->nolt({"install"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete installation;
    installation = nullptr;
  }
  void TearDown() override {
    // Whatever a test left running goes, so that the next one starts from a stopped stack.
    Ran r = inst().nolt({"stop"});
    EXPECT_EQ(r.status, 0) << r.err << inst().log("supervisor.log");
    EXPECT_FALSE(inst().running());
  }
  const Installation& inst() const { return *installation; }

  supervisor::EnsureOutput ensure_json() const {
    Ran r = inst().nolt({"ensure", "--json"});
    EXPECT_EQ(r.status, 0) << r.err << inst().log("supervisor.log");
    auto e = supervisor::decode_ensure_output(r.out);
    EXPECT_TRUE(e) << r.out;
    return e.value_or(supervisor::EnsureOutput{});
  }
  // Every process of a recorded stack, the supervisor first.
  static std::vector<uint32_t> pids(const RunningStack& r) {
    return {r.supervisor.pid, r.postgresql.pid, r.clickhouse.pid, r.server.pid};
  }
  static bool all_gone(const RunningStack& r) {
    for (uint32_t pid : pids(r)) {
      if (alive(pid)) return false;
    }
    return true;
  }
  // The stack stops on its own: the record goes and so does every process and the server's
  // sockets. An orderly stop removes the control socket too; after a failure it is left for the
  // next launch to clear.
  void expect_stops_by_itself(const RunningStack& r, std::chrono::milliseconds limit,
                              bool orderly = true) const {
    EXPECT_TRUE(eventually([&] { return !inst().running() && all_gone(r); }, limit))
        << inst().log("supervisor.log");
    for (const auto& socket : {r.native_socket, r.upload_socket}) {
      EXPECT_FALSE(fs::exists(socket)) << socket;
    }
    EXPECT_EQ(fs::exists(r.control_socket), !orderly);
  }
};

// Whether the process ignores SIGPIPE (SigIgn of /proc/PID/status).
bool ignores_sigpipe(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) >> 12) & 1;
  }
  return false;
}

// The NAME=value entries of a process's environment.
std::vector<std::string> environment_of(uint32_t pid) {
  std::string text = AsPostgres::slurp("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST_F(LaunchE2e, StartEnsureStopRemovesEverything) {
  // Variables outside the allow-list reach neither the supervisor nor the components.
  Ran start = inst().nolt({"start"},
                          {{"DATABASE_URL", "postgres://elsewhere/db"}, {"NOLT_E2E_STRAY", "1"}});
  ASSERT_EQ(start.status, 0) << start.err << inst().log("supervisor.log");
  auto r = inst().running();
  ASSERT_TRUE(r);
  std::string origin = fmt::format("http://127.0.0.1:{}", inst().manifest().dashboard_port);
  EXPECT_EQ(start.out, "local stack is ready at " + origin + "\n");
  EXPECT_TRUE(ignores_sigpipe(r->supervisor.pid));
  for (uint32_t pid : {r->supervisor.pid, r->postgresql.pid, r->clickhouse.pid}) {
    for (const auto& entry : environment_of(pid)) {
      EXPECT_FALSE(entry.starts_with("DATABASE_URL=") || entry.starts_with("NOLT_E2E_STRAY="))
          << pid << " " << entry;
    }
  }
  auto supervisor_env = environment_of(r->supervisor.pid);
  EXPECT_NE(std::ranges::find(supervisor_env, "NOLT_LOCAL_ROOT=" + inst().root),
            supervisor_env.end());

  supervisor::EnsureOutput e = ensure_json();
  EXPECT_EQ(e.endpoint_generation, r->generation_uuid);
  EXPECT_EQ(e.installation_uuid, inst().manifest().installation_uuid);
  EXPECT_EQ(e.dashboard_origin, origin);
  EXPECT_EQ(e.native_socket, r->native_socket);
  Ran plain = inst().nolt({"ensure"});
  EXPECT_EQ(plain.out, start.out);
  Ran open = inst().nolt({"open", "--no-browser", "my project", "run~1.a"});
  EXPECT_EQ(open.status, 0) << open.err;
  EXPECT_EQ(open.out, origin + "/my%20project/run~1.a\n");
  // Without a browser opener the URL is still printed, with a warning, and the command succeeds.
  Ran browse = inst().nolt({"open"}, {{"PATH", "/nonexistent"}});
  EXPECT_EQ(browse.status, 0) << browse.err;
  EXPECT_EQ(browse.out, origin + "\n");
  EXPECT_EQ(browse.err,
            "warning: could not open a browser (launch browser with xdg-open: No such "
            "file or directory (os error 2)); open " +
                origin + " yourself\n");
  Ran page = test::run_program(
      {"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", origin + "/"},
      {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(page.out, "200") << page.err;

  Ran stop = inst().nolt({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out + stop.err, "");
  EXPECT_FALSE(inst().running());
  EXPECT_FALSE(inst().manifest().launching);
  // stop returns once the supervisor has let go of the stack's lock; its process may take a
  // moment more to leave the process table.
  EXPECT_TRUE(eventually([&] { return all_gone(*r); }, std::chrono::seconds(2)));
  for (const auto& socket : {r->native_socket, r->upload_socket, r->control_socket}) {
    EXPECT_FALSE(fs::exists(socket)) << socket;
  }
  EXPECT_FALSE(fs::exists(fs::path(r->native_socket).parent_path() / "pg"));
  EXPECT_FALSE(fs::exists(join_path(postgresql_data_dir(inst().roots), "postmaster.pid")));
}

TEST_F(LaunchE2e, SigtermToTheSupervisorStopsTheStack) {
  ASSERT_EQ(inst().nolt({"start"}).status, 0);
  auto r = inst().running();
  ASSERT_TRUE(r);
  ::kill(static_cast<pid_t>(r->supervisor.pid), SIGTERM);
  expect_stops_by_itself(*r, 60s);
}

TEST_F(LaunchE2e, KilledServerStopsTheStack) {
  ASSERT_EQ(inst().nolt({"start"}).status, 0);
  auto r = inst().running();
  ASSERT_TRUE(r);
  ::kill(static_cast<pid_t>(r->server.pid), SIGKILL);
  expect_stops_by_itself(*r, 60s, false);
  EXPECT_TRUE(inst().manifest().degraded_reason) << "the failure is recorded";
}

TEST_F(LaunchE2e, StackComesUpAfterItsLauncherIsKilled) {
  auto launcher = inst().spawn({"start"});
  ASSERT_TRUE(eventually([&] { return inst().manifest().launching.has_value(); }, 60s));
  ::kill(launcher->pid(), SIGKILL);
  launcher->finish();
  ASSERT_TRUE(eventually([&] { return inst().running().has_value(); }, 120s))
      << inst().log("supervisor.log");
  supervisor::EnsureOutput e = ensure_json();
  EXPECT_EQ(e.endpoint_generation, inst().running()->generation_uuid);
}

TEST_F(LaunchE2e, TwoLaunchesAtOnceShareOneSupervisor) {
  auto one = inst().spawn({"ensure", "--json"});
  auto two = inst().spawn({"ensure", "--json"});
  Ran a = one->finish(), b = two->finish();
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(supervisor::decode_ensure_output(a.out).value().endpoint_generation,
            supervisor::decode_ensure_output(b.out).value().endpoint_generation);
  std::string log = inst().log("supervisor.log");
  auto r = inst().running();
  ASSERT_TRUE(r);
  EXPECT_TRUE(alive(r->supervisor.pid));
}

TEST_F(LaunchE2e, DeadSupervisorWithLiveComponentsIsRefusedAtOnce) {
  ASSERT_EQ(inst().nolt({"start"}).status, 0);
  auto r = inst().running();
  ASSERT_TRUE(r);
  ::kill(static_cast<pid_t>(r->supervisor.pid), SIGKILL);
  ASSERT_TRUE(eventually([&] { return !alive(r->supervisor.pid); }, 10s));
  auto began = std::chrono::steady_clock::now();
  Ran start = inst().nolt({"start"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << "runtime.lock leaked";
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err,
            "error: the recorded local stack has no supervisor but is not provably stopped; run "
            "`nolt doctor`\n");
  EXPECT_TRUE(alive(r->server.pid));
  // stop deals with the orphans; TearDown checks the stack is down.
  Ran stop = inst().nolt({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_NE(stop.err.find("stopping orphaned nolt-server (pid "), std::string::npos) << stop.err;
  EXPECT_TRUE(eventually([&] { return all_gone(*r); }, 30s));
}

TEST_F(LaunchE2e, LaunchWaitsWhileStopHoldsTheStack) {
  auto hold = inst().spawn({"stop", "--hold"});
  ASSERT_TRUE(eventually([&] { return !hold->err().empty(); }, 10s));
  EXPECT_EQ(hold->err(), "local stack is stopped and held; press Ctrl-C to release it\n");
  auto began = std::chrono::steady_clock::now();
  Ran refused = inst().nolt({"start"}, {{"NOLT_LOCAL_TEST_LAUNCH_DEADLINE_MS", "1500"}});
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1500ms);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: timed out waiting for `nolt stop` to release the local stack\n");
  EXPECT_FALSE(inst().manifest().launching);

  // A launch that waits through the release then starts the stack.
  auto launcher = inst().spawn({"start"});
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(inst().running());
  ::kill(hold->pid(), SIGTERM);
  Ran held = hold->finish();
  EXPECT_EQ(held.status, 0) << held.err;
  Ran start = launcher->finish();
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_TRUE(inst().running());
}

TEST_F(LaunchE2e, IdleStackStopsByItself) {
  Ran start = inst().nolt({"start"}, {{"NOLT_LOCAL_TEST_IDLE_TIMEOUT_MS", "2000"}});
  ASSERT_EQ(start.status, 0) << start.err;
  auto r = inst().running();
  ASSERT_TRUE(r);
  // The ensure hold of the start keeps it up for its 10 s first.
  expect_stops_by_itself(*r, 60s);
}

}  // namespace
}  // namespace nolt_local
