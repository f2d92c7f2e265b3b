// run_supervisor against the real programs, as an unprivileged user (ctest runs this binary
// through runuser; nolt-server sits beside it): readiness, "ensure", the three orderly ends
// ("stop", SIGTERM, idle), a component killed, and a failed start, each checked in runtime.json
// and on disk.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "local-runtime/src/catalog.h"
#include "local-runtime/src/commands/cli.h"
#include "local-runtime/src/identity.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/private_files.h"
#include "local-runtime/src/supervisor/control.h"
#include "local-runtime/src/supervisor/readiness.h"
#include "local-runtime/src/supervisor/supervisor.h"
#include "local-runtime/tests/socket_util.h"
#include "local-runtime/tests/stack_programs.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::exists;
using test::free_port;
using test::TempDir;

// One installation shared by the supervisors a test runs in turn: later launches find the data,
// the ports and the runtime.json that earlier ones left. Building it starts no process. Declare it
// before any Supervisor, so that the run is joined before the temporary directory goes.
struct Install {
  TempDir dir;
  ManagedRoots roots;

  Install() {
    roots = roots_under_local_root(dir / "nolt").value();
    EXPECT_TRUE(prepare_managed_roots(roots).has_value());
    ArtifactPair catalog = load_artifact_catalog(current_platform()).value();
    test::install_stack_programs(roots, catalog.postgresql.version, catalog.clickhouse.version,
                                 NOLT_STANDIN_BINARY);
    // The two ports are chosen once and kept in the manifest, so successive launches in a test
    // bind the same ones.
    RuntimeManifest m = new_runtime_manifest(
        std::string(commands::kNoltVersion), catalog.postgresql, catalog.clickhouse,
        ensure_installation_uuid(roots).value(), free_port(), free_port());
    EXPECT_TRUE(write_runtime_manifest(m, runtime_manifest_path(roots)).has_value());
  }
  // Reads the file anew on each call, so a test sees what the supervisor has published by then.
  RuntimeManifest manifest() const {
    return read_runtime_manifest_file(runtime_manifest_path(roots)).value();
  }
  // A log that was not created reads as an empty string, so this can be used in a failure message
  // however early the start broke off.
  std::string log(std::string_view name) const {
    std::ifstream in(join_path(roots.state, name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// run_supervisor on a thread of its own, with the launcher's end of the readiness channel.
class Supervisor {
 public:
  // The thread starts in the constructor's body, when result_ is already constructed, although it
  // is declared after thread_. Roots and timings are captured by value and do not depend on the
  // caller's objects.
  Supervisor(const ManagedRoots& roots, supervisor::SupervisorTimings timings) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    launcher_ = nolt::UniqueFd(fds[0]);
    // Bounds the wait in ready(): a supervisor that neither reports nor closes its end fails the
    // test after 180 s instead of hanging it.
    timeval limit{180, 0};
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Only the component waits are replaced; the idle settings stay as the test passed them.
    timings.stack.postgresql.ready = timings.stack.clickhouse.ready = 60s;
    timings.stack.server.ready = 60s;
    timings.stack.stop_wait = 60s;  // a loaded machine can take long to close ClickHouse's engine
    // The thread owns the ready end and closes it once run_supervisor returns. A failed start
    // therefore reaches the launcher as end of file, not as a receive timeout.
    thread_ = std::thread([this, roots, timings, ready = fds[1]] {
      result_ = run_supervisor(roots, ready, timings);
      ::close(ready);
    });
  }
  // Destroying a joinable std::thread would terminate the process, and the thread still writes
  // result_. This only waits and requests no stop, so the run must have a reason to end.
  ~Supervisor() {
    if (thread_.joinable()) thread_.join();
  }
  // Gives up the launcher's descriptor, so call it at most once and not after leave().
  nolt::Result<supervisor::ReadyMessage> ready() {
    return supervisor::read_ready_message(std::move(launcher_));
  }
  // The launcher gives up before readiness (its user pressed Ctrl-C).
  void leave() { launcher_.reset(); }
  // Call it once. The thread's end orders its write of result_ before this read, so no lock is
  // needed.
  nolt::Result<void> join() {
    thread_.join();
    return *result_;
  }

 private:
  nolt::UniqueFd launcher_;
  std::thread thread_;
  std::optional<nolt::Result<void>> result_;
};

// A stack up and recorded: the running record of runtime.json.
RunningStack started(Install& install, Supervisor& supervisor) {
  auto ready = supervisor.ready();
  EXPECT_TRUE(ready.has_value()) << ready.error().to_string();
  EXPECT_EQ(ready.value_or(supervisor::ReadyMessage{}),
            (supervisor::ReadyMessage{true, "local stack is ready"}))
      << install.log("server.log") << install.log("clickhouse.log");
  // Read straight after the readiness message: the running record must be published, and the
  // launch intent cleared, before the launcher is told.
  RuntimeManifest m = install.manifest();
  EXPECT_FALSE(m.launching.has_value());
  EXPECT_FALSE(m.degraded_reason.has_value());
  return m.running.value_or(RunningStack{});
}

// Takes the record saved while the stack was up, because the stopped manifest no longer holds the
// pids and paths to check.
void expect_stopped(const Install& install, const RunningStack& r) {
  RuntimeManifest m = install.manifest();
  EXPECT_FALSE(m.launching || m.running || m.degraded_reason) << m.degraded_reason.value_or("");
  for (const auto* p : {&r.postgresql, &r.clickhouse, &r.server}) {
    // Signal 0 only probes, and a negative pid names a process group: for pid 4321, kill(-4321, 0)
    // returns -1 once no process of that group can be signalled, so leftover children count too.
    EXPECT_EQ(::kill(-static_cast<pid_t>(p->pid), 0), -1) << p->executable;
  }
  EXPECT_FALSE(exists(r.control_socket));
  EXPECT_FALSE(exists(fs::path(r.control_socket).parent_path()));
  EXPECT_FALSE(exists(fs::path(r.supervisor_secret).parent_path()));
}

// Five launches over one installation, each joined before the next begins. The fourth leaves a
// degraded reason behind, so the fifth also shows that such a record does not prevent a launch and
// is cleared by it.
TEST(SupervisorRun, EnsureThenEveryOrderlyEnd) {
  Install install;
  {
    Supervisor supervisor(install.roots, {});
    RunningStack r = started(install, supervisor);
    auto ensured = supervisor::send_supervisor_request(r, "ensure", std::nullopt, std::nullopt, 2s);
    ASSERT_TRUE(ensured.has_value()) << ensured.error().to_string();
    ASSERT_TRUE(ensured->ok && ensured->endpoints) << ensured->detail;
    EXPECT_EQ(ensured->endpoints->endpoint_generation, r.generation_uuid);
    EXPECT_EQ(ensured->endpoints->dashboard_origin, "http://" + to_string(r.dashboard_addr));
    EXPECT_EQ(ensured->endpoints->native_socket, r.native_socket);
    // Sent as a raw line to present "x" in place of the recorded credentials. The refusal is
    // itself one JSON line, and the stack has to keep running for the steps below.
    auto wrong = supervisor::connect_supervisor_socket(
        r.control_socket, supervisor::encode_control_request({"x", "ensure", {}, {}}) + "\n",
        std::chrono::steady_clock::now() + 2s);
    EXPECT_EQ(wrong.value_or(""), R"({"ok":false,"detail":"authentication required"})"
                                  "\n");
    std::this_thread::sleep_for(1500ms);  // ticks poll the real server

    // The client waits 80 s, longer than the 60 s stop_wait, so a slow component does not cut off
    // the answer.
    auto stopped = supervisor::send_supervisor_request(r, "stop", std::nullopt, std::nullopt, 80s);
    ASSERT_TRUE(stopped.has_value()) << stopped.error().to_string();
    EXPECT_EQ(*stopped, (supervisor::ControlResponse{true, "local stack stopped", std::nullopt}));
    auto ended = supervisor.join();
    EXPECT_TRUE(ended.has_value()) << ended.error().to_string();
    expect_stopped(install, r);
  }
  {
    Supervisor supervisor(install.roots, {});
    RunningStack r = started(install, supervisor);
    // The supervisor is a thread here, so the signal goes to the whole test process, which SIGTERM
    // ends by default unless it is handled.
    std::this_thread::sleep_for(500ms);  // the loop listens for SIGTERM once it runs
    ::kill(::getpid(), SIGTERM);
    auto ended = supervisor.join();
    EXPECT_TRUE(ended.has_value()) << ended.error().to_string();
    expect_stopped(install, r);
  }
  {
    // No request is sent in this block, so the run has to end by itself; the short limits keep
    // join() brief.
    supervisor::SupervisorTimings idle;
    idle.idle_timeout = 1ms;
    idle.ensure_hold = 500ms;
    Supervisor supervisor(install.roots, idle);
    RunningStack r = started(install, supervisor);
    auto ended = supervisor.join();
    EXPECT_TRUE(ended.has_value()) << ended.error().to_string();
    expect_stopped(install, r);
  }
  {
    // Another writer recorded a different generation: the stop is not published as this one's.
    Supervisor supervisor(install.roots, {});
    RunningStack r = started(install, supervisor);
    RuntimeManifest rewritten = install.manifest();
    // Only the generation differs from what the supervisor recorded; the pids and paths still
    // describe its own stack.
    rewritten.running->generation_uuid = *parse_uuid("11111111-2222-4333-8444-555555555555");
    ASSERT_TRUE(write_runtime_manifest(rewritten, runtime_manifest_path(install.roots)));
    const std::string changed = "runtime manifest changed before stopped-state publication";
    auto stopped = supervisor::send_supervisor_request(r, "stop", std::nullopt, std::nullopt, 80s);
    ASSERT_TRUE(stopped.has_value()) << stopped.error().to_string();
    // The answer carries the publication's failure, so it is sent after that attempt and not when
    // the stop is accepted. The same text comes back from run_supervisor and is kept as the
    // degraded reason.
    EXPECT_EQ(*stopped, (supervisor::ControlResponse{false, changed, std::nullopt}));
    auto ended = supervisor.join();
    EXPECT_EQ(ended ? "" : ended.error().to_string(), changed);
    RuntimeManifest m = install.manifest();
    EXPECT_FALSE(m.running || m.launching) << "the components were stopped";
    EXPECT_EQ(m.degraded_reason, changed);
  }
  {
    Supervisor supervisor(install.roots, {});
    RunningStack r = started(install, supervisor);
    // A positive pid hits the recorded process alone, not its group. No stop is requested: the
    // supervisor must notice the death and take down the other two components.
    ASSERT_EQ(::kill(static_cast<pid_t>(r.clickhouse.pid), SIGKILL), 0);
    auto ended = supervisor.join();
    ASSERT_FALSE(ended.has_value());
    const std::string reason = "ClickHouse exited unexpectedly: signal: 9 (SIGKILL)";
    EXPECT_EQ(ended.error().to_string(), reason);
    RuntimeManifest m = install.manifest();
    // The returned error is exactly the reason, while the manifest may add detail after it, hence
    // the prefix check.
    EXPECT_TRUE(m.degraded_reason.value_or("").starts_with(reason)) << *m.degraded_reason;
    for (const auto* p : {&r.postgresql, &r.server}) {
      EXPECT_EQ(::kill(-static_cast<pid_t>(p->pid), 0), -1) << p->executable;
    }
  }
}

TEST(SupervisorRun, LauncherThatLeftDoesNotStopTheStack) {
  Install install;
  Supervisor supervisor(install.roots, {});
  // With the peer closed, writing the readiness line fails with EPIPE and may raise SIGPIPE;
  // neither may end the run.
  supervisor.leave();
  std::optional<RunningStack> running;
  // With no readiness channel left, the manifest is the only sign of success. 1200 polls of 100 ms
  // allow at least 120 s.
  for (int i = 0; i < 1200 && !running; ++i) {
    std::this_thread::sleep_for(100ms);
    running = install.manifest().running;
  }
  ASSERT_TRUE(running) << install.log("server.log");
  auto ensured =
      supervisor::send_supervisor_request(*running, "ensure", std::nullopt, std::nullopt, 2s);
  ASSERT_TRUE(ensured.has_value()) << ensured.error().to_string();
  EXPECT_TRUE(ensured->ok) << ensured->detail;
  auto stopped =
      supervisor::send_supervisor_request(*running, "stop", std::nullopt, std::nullopt, 80s);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().to_string();
  EXPECT_TRUE(stopped->ok) << stopped->detail;
  auto ended = supervisor.join();
  EXPECT_TRUE(ended.has_value()) << ended.error().to_string();
  expect_stopped(install, *running);
}

TEST(SupervisorRun, FailedStartRecordsTheReason) {
  Install install;
  ASSERT_TRUE(create_private_dir(postgresql_data_dir(install.roots)).has_value());
  // initdb refuses a data directory that is not empty, so one stray file makes the first
  // component's initialization fail.
  std::ofstream(join_path(postgresql_data_dir(install.roots), "stray")) << "x";
  Supervisor supervisor(install.roots, {});
  auto ended = supervisor.join();
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().to_string().starts_with("initialize PostgreSQL failed: "))
      << ended.error().to_string();
  // Reading after join() works because the closed end stays visible as end of file on the
  // launcher's socket.
  EXPECT_EQ(supervisor.ready().error().to_string(), "supervisor exited without a readiness result");
  RuntimeManifest m = install.manifest();
  EXPECT_FALSE(m.launching.has_value()) << "the initdb group is gone";
  EXPECT_FALSE(m.running.has_value());
  EXPECT_EQ(m.degraded_reason, "startup failed: " + ended.error().to_string());
}

}  // namespace
}  // namespace nolt_local
