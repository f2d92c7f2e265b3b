// The stop command against a fake supervisor (tests/fixtures/fake_supervisor.py: flock on
// runtime.lock, control.sock) and against orphaned components in their own process groups;
// the hold released by SIGTERM.
#include "local-runtime/src/commands/stop_command.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "local-runtime/src/commands/cli.h"
#include "local-runtime/src/locks.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/secrets.h"
#include "local-runtime/tests/fresh_manifest.h"
#include "local-runtime/tests/test_util.h"

extern char** environ;

namespace nolt_local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// A child in a process group of its own, reaped as soon as it exits (as init would reap a real
// orphan), so a group probe sees it gone.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, bool own_group = true) {
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    if (own_group) {
      ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      ::posix_spawnattr_setpgroup(&attr, 0);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, args[0], nullptr, &attr, args.data(), environ), 0);
    ::posix_spawnattr_destroy(&attr);
    reaper_ = std::thread([this] {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = st;
      done_ = true;
    });
  }
  ~Child() {
    if (!done_) ::kill(-pid_, SIGKILL);
    reaper_.join();
  }
  pid_t pid() const { return pid_; }
  bool running() const { return !done_; }
  int status() const { return status_; }
  ProcessIdentity identity() const {
    return {static_cast<uint32_t>(pid_), 0, "/x",
            read_process_start_identity(pid_).value_or("gone")};
  }

 private:
  pid_t pid_ = -1;
  std::atomic<bool> done_{false};
  std::atomic<int> status_{0};
  std::thread reaper_;
};

struct Stack {
  TempDir dir;
  ManagedRoots roots = roots_under_local_root(dir / "nolt").value();
  std::string log = dir / "supervisor.log";
  std::ostringstream warnings;
  RuntimeManifest manifest;

  Stack() {
    EXPECT_TRUE(prepare_managed_roots(roots));
    manifest = test::fresh_manifest(roots, 20001, 20002);
  }
  // A stack whose components are all gone already.
  RunningStack running(const ProcessIdentity& supervisor) {
    RunningStack r;
    r.supervisor = supervisor;
    r.postgresql = r.clickhouse = r.server = {999999, 0, "/x", "gone"};
    r.control_socket = dir / "control.sock";
    r.supervisor_secret = dir / "supervisor.json";
    r.dashboard_addr = {"127.0.0.1", false, 20001};
    r.cdn_addr = {"127.0.0.1", false, 20002};
    if (!fs::exists(r.supervisor_secret)) {
      EXPECT_TRUE(write_supervisor_secret(r.supervisor_secret, {1, "bearer-of-the-test"}));
    }
    return r;
  }
  void write() { ASSERT_TRUE(write_runtime_manifest(manifest, runtime_manifest_path(roots))); }
  std::unique_ptr<Child> fake_supervisor(const std::string& mode) {
    std::string ready = dir / "ready";
    auto child = std::make_unique<Child>(std::vector<std::string>{
        "/bin/sh", "-c",
        fmt::format("exec /usr/bin/python3 {} --lock {} --socket {} --mode {} --log {} "
                    "--manifest {} > {}",
                    NOLT_FAKE_SUPERVISOR, runtime_lock_path(roots), dir / "control.sock", mode, log,
                    runtime_manifest_path(roots), ready)});
    // The interpreter's start-up alone can take seconds on a loaded machine, and its line can be
    // read half written.
    for (int i = 0; i < 3000 && !read_ready(ready).ends_with('\n') && child->running(); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(read_ready(ready), "ready\n");
    return child;
  }
  // A fake supervisor in `mode`, recorded in the manifest as the running stack's.
  std::unique_ptr<Child> supervised_by(const std::string& mode) {
    auto fake = fake_supervisor(mode);
    manifest.running = running(fake->identity());
    write();
    return fake;
  }
  static std::string read_ready(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<nlohmann::json> seen() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  size_t count(std::string_view key) const {
    size_t n = 0;
    for (const auto& e : seen()) n += e.contains(key) ? 1 : 0;
    return n;
  }
  nolt::Result<void> stop(commands::StopTimings t = {}, bool hold = false) {
    return commands::stop_command(roots, hold, {.timings = t, .warnings = &warnings});
  }
};

// A fake that answers does so at once, but a loaded machine can take seconds to run it: only the
// tests of a supervisor that never answers shorten the request limit (unanswered()).
commands::StopTimings quick() {
  return {.deadline = 60000ms, .poll = 20ms, .request_limit = 30000ms, .orphan_wait = 300ms};
}

commands::StopTimings unanswered() {
  commands::StopTimings t = quick();
  t.request_limit = 300ms;
  return t;
}

// kill() reads 0 as the caller's group, 1 as init and a negative pid as a group (-1: every
// process of the user): such recorded pids are never probed or signalled.
TEST(SignalablePid, OddRecordedPids) {
  EXPECT_EQ(signalable_pid(0), std::nullopt);
  EXPECT_EQ(signalable_pid(1), std::nullopt);
  EXPECT_EQ(signalable_pid(2), 2);
  EXPECT_EQ(signalable_pid(2147483647u), 2147483647);
  EXPECT_EQ(signalable_pid(2147483648u), std::nullopt);
  EXPECT_EQ(signalable_pid(4294967295u), std::nullopt);
  EXPECT_TRUE(recorded_process_gone({0, 0, "/x", "any"}));
  EXPECT_TRUE(recorded_process_gone({4294967295u, 0, "/x", "any"}));
}

TEST(Stop, OrphanWithAnOddPidIsNeverSignalled) {
  Stack s;
  Child gone({"/bin/true"});
  while (gone.running()) std::this_thread::sleep_for(5ms);
  RunningStack r = s.running(gone.identity());
  r.server = {0, 0, "/x", read_process_start_identity(::getpid()).value()};
  r.clickhouse = {4294967295u, 0, "/x", "x"};
  s.manifest.running = r;
  s.write();
  ASSERT_TRUE(s.stop(quick()));
  EXPECT_EQ(s.warnings.str(), "");
}

TEST(Stop, NothingRunningSucceedsAtOnce) {
  Stack s;
  s.write();
  EXPECT_TRUE(s.stop(quick()));
  EXPECT_EQ(s.warnings.str(), "");
}

TEST(Stop, WithoutManifestFailsWithTheReadersError) {
  Stack s;
  auto r = s.stop(quick());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("open manifest ")) << r.error().to_string();
}

TEST(Stop, LiveSupervisorIsAskedOnceAndWaitedFor) {
  Stack s;
  auto fake = s.supervised_by("ok");
  auto r = s.stop(quick());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(s.count("request"), 1u);
  EXPECT_EQ(s.seen()[0]["request"]["command"], "stop");
  EXPECT_EQ(s.seen()[0]["request"]["supervisor_bearer"], "bearer-of-the-test");
  EXPECT_FALSE(runtime_lock_busy(s.roots));
  // The supervisor recorded the stopped stack before it let go of the lock.
  ArtifactPair catalog = load_artifact_catalog(current_platform()).value();
  EXPECT_FALSE(load_runtime_manifest(s.roots, catalog, commands::kNoltVersion)->running);
}

TEST(Stop, RefusalEndsTheCommand) {
  Stack s;
  auto fake = s.supervised_by("refuse");
  auto r = s.stop(quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "supervisor stop failed: ClickHouse would not stop");
}

TEST(Stop, SilentSupervisorGetsOneSigterm) {
  Stack s;
  auto fake = s.supervised_by("silent");
  auto r = s.stop(unanswered());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(s.count("signal"), 1u);
  EXPECT_TRUE(s.warnings.str().starts_with(
      "local supervisor did not answer stop (supervisor request timed out); sending SIGTERM\n"))
      << s.warnings.str();
}

TEST(Stop, DeafSupervisorOneSigtermThenWarningsThenTheDeadline) {
  Stack s;
  auto fake = s.supervised_by("deaf");
  commands::StopTimings t = unanswered();
  t.deadline = 1500ms;
  auto r = s.stop(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "timed out waiting for the local stack to stop");
  EXPECT_EQ(s.count("signal"), 1u);
  std::string w = s.warnings.str();
  EXPECT_NE(w.find("\nlocal supervisor did not answer stop: supervisor request timed out\n"),
            std::string::npos)
      << w;
}

TEST(Stop, ReusedSupervisorPidIsNeverSignalled) {
  Stack s;
  auto fake = s.fake_supervisor("deaf");
  ProcessIdentity recorded = fake->identity();
  recorded.start_identity = "an earlier process";
  s.manifest.running = s.running(recorded);
  s.write();
  commands::StopTimings t = unanswered();
  t.deadline = 800ms;
  EXPECT_FALSE(s.stop(t));
  EXPECT_EQ(s.count("signal"), 0u);
  EXPECT_TRUE(fake->running());
}

TEST(Stop, OrphansAreSignalledByTheirTable) {
  Stack s;
  Child server({"/bin/sh", "-c", "trap '' TERM; sleep 60"});
  Child clickhouse({"/bin/sleep", "60"});
  Child postgresql({"/bin/sh", "-c", "trap '' TERM; sleep 60"});
  Child reused({"/bin/sleep", "60"});
  std::this_thread::sleep_for(100ms);  // let the shells set their traps
  Child gone({"/bin/true"});
  while (gone.running()) std::this_thread::sleep_for(5ms);
  RunningStack r = s.running(gone.identity());
  r.server = server.identity();
  r.clickhouse = clickhouse.identity();
  r.postgresql = postgresql.identity();
  s.manifest.running = r;
  s.write();
  commands::StopTimings t = quick();
  t.orphan_wait = 2000ms;  // long enough for a loaded machine to deliver and act on a signal
  ASSERT_TRUE(s.stop(t));
  EXPECT_EQ(s.warnings.str(), fmt::format("stopping orphaned nolt-server (pid {0})\n"
                                          "stopping orphaned nolt-server (pid {0})\n"
                                          "stopping orphaned ClickHouse (pid {1})\n"
                                          "stopping orphaned PostgreSQL (pid {2})\n",
                                          server.pid(), clickhouse.pid(), postgresql.pid()));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(server.running());
  EXPECT_EQ(WTERMSIG(server.status()), SIGINT);
  EXPECT_EQ(WTERMSIG(clickhouse.status()), SIGTERM);
  EXPECT_EQ(WTERMSIG(postgresql.status()), SIGINT);

  // A recorded pid now used by another process is left alone and its record is cleared.
  RunningStack again = s.running(gone.identity());
  again.server = reused.identity();
  again.server.start_identity = "an earlier process";
  s.manifest.running = again;
  s.write();
  s.warnings.str("");
  ASSERT_TRUE(s.stop(quick()));
  EXPECT_EQ(s.warnings.str(), "");
  EXPECT_TRUE(reused.running());
}

TEST(Stop, HoldIsReleasedBySigterm) {
  Stack s;
  s.write();
  std::ostringstream out;
  std::promise<nolt::Result<void>> result;
  auto done = result.get_future();
  std::thread holder([&] {
    result.set_value(commands::stop_command(s.roots, true, {.timings = quick(), .warnings = &out}));
  });
  for (int i = 0; i < 200 && out.str().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(out.str(), "local stack is stopped and held; press Ctrl-C to release it\n");
  EXPECT_TRUE(start_lock_busy(s.roots));
  EXPECT_TRUE(runtime_lock_busy(s.roots));
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  holder.join();
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(start_lock_busy(s.roots));
}

}  // namespace
}  // namespace nolt_local
