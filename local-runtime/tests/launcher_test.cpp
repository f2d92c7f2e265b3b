// The launcher against a fixture that plays the supervisor (tests/fixture_supervisor.cpp): what
// the new supervisor inherits (arguments, environment, descriptors, process group), every
// readiness and "ensure" outcome, and the waits on busy locks on a manual clock.
#include "local-runtime/src/supervisor/launcher.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "local-runtime/src/locks.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/secrets.h"
#include "local-runtime/tests/fresh_manifest.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolt::Result;
using test::ScopedEnv;
using test::TempDir;

// A file that cannot be opened reads as an empty string. ~Installation relies on this when a test
// ends without any fixture having written `fixture-seen`.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lines of `fixture-seen` that start with `key` and a blank, without the key.
std::vector<std::string> seen_lines(const std::string& seen, std::string_view key) {
  std::vector<std::string> out;
  std::istringstream in(seen);
  for (std::string line; std::getline(in, line);) {
    // The added blank stops a key from matching a longer word. With key "fd", the line "fd 190
    // /x/runtime.lock" yields "190 /x/runtime.lock".
    if (line.starts_with(std::string(key) + " ")) out.push_back(line.substr(key.size() + 1));
  }
  return out;
}

// One installation in its own temporary directory, with a manifest already on disk. Members are
// built in the order written, so `root` needs `dir` and `roots` needs `root`. The destructor's
// body runs before any member goes, so a lingering fixture is dead before the environment and the
// directory are given up.
struct Installation {
  TempDir dir;
  std::string root = dir / "nolt";
  ScopedEnv env{{"NOLT_LOCAL_ROOT", root}};
  ManagedRoots roots = roots_under_local_root(root).value();
  RuntimeManifest manifest;

  Installation() {
    EXPECT_TRUE(prepare_managed_roots(roots));
    manifest = test::fresh_manifest(roots, 20001, 20002);
    EXPECT_TRUE(write_runtime_manifest(manifest, runtime_manifest_path(roots)));
  }
  ~Installation() {
    // A served fixture lingers holding runtime.lock; it is this process's child.
    auto pids = seen_lines(seen(), "pid");
    // No recorded pid means no fixture started, and there is nothing to kill. Otherwise the wait
    // after SIGKILL reaps the child, and its locks are gone with it.
    if (!pids.empty()) {
      pid_t pid = std::stoi(pids[0]);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string state(std::string_view name) const { return join_path(roots.state, name); }
  std::string seen() const { return slurp(state("fixture-seen")); }
  void mode(std::string_view m) const { std::ofstream(state("fixture-mode")) << m; }

  // Timings left out keep the launcher's defaults, and the 480 s waits below count on those. The
  // clock is left alone here too; ClockedLaunch puts a manual one in its place.
  supervisor::LaunchOptions options(supervisor::LaunchTimings timings = {}) const {
    return {.timings = timings, .supervisor_program = NOLT_FIXTURE_SUPERVISOR};
  }
  // Returns only when the launch has ended, which is why a test that must act during a launch runs
  // it through ClockedLaunch.
  Result<supervisor::EnsureOutput> launch(supervisor::LaunchOptions o,
                                          std::optional<Uuid> init = std::nullopt) const {
    return nolt::testing::run_io(launch_stack(roots, init, std::nullopt, std::move(o)));
  }
  Result<supervisor::EnsureOutput> launch() const { return launch(options()); }
  // A recorded stack whose supervisor has no socket.
  void record_unreachable_stack() {
    // The record is written to disk and also kept in `manifest`, so that tests can later compare
    // its generation or bind its control socket.
    RunningStack r;
    r.generation_uuid = new_random_uuid().value();
    r.supervisor = r.postgresql = r.clickhouse = r.server = {999999, 0, "/x", "gone"};
    // Nothing listens at this path yet, so a connect fails with "No such file or directory" until
    // a test binds it.
    r.control_socket = dir / "control.sock";
    r.supervisor_secret = dir / "supervisor.json";
    r.dashboard_addr = {"127.0.0.1", false, 20001};
    r.cdn_addr = {"127.0.0.1", false, 20002};
    // With the secret file present, an attempt to reach the supervisor gets as far as the connect,
    // and that is the error the waiting test expects.
    ASSERT_TRUE(write_supervisor_secret(r.supervisor_secret, {1, "bearer-of-the-test"}));
    manifest.running = r;
    ASSERT_TRUE(write_runtime_manifest(manifest, runtime_manifest_path(roots)));
  }
};

TEST(Launcher, StartsOneSupervisorThatInheritsOnlyWhatItShould) {
  Installation inst;
  inst.mode("ready");
  // This id has to travel through the launcher into the ensure request, where it is looked for at
  // the end of the test.
  Uuid hold = new_random_uuid().value();
  auto endpoints = inst.launch(inst.options(), hold);
  ASSERT_TRUE(endpoints) << endpoints.error().to_string();
  EXPECT_EQ(endpoints->installation_uuid, inst.manifest.installation_uuid);
  EXPECT_EQ(endpoints->dashboard_origin, "http://127.0.0.1:20001");

  std::string seen = inst.seen();
  // The two descriptor numbers are fixed, so the same 190 and 191 must turn up in the descriptor
  // table checked below.
  EXPECT_EQ(seen_lines(seen, "arg"),
            (std::vector<std::string>{"__supervise", "--lock-fd", "190", "--ready-fd", "191"}));
  auto pid = seen_lines(seen, "pid"), pgid = seen_lines(seen, "pgid");
  ASSERT_EQ(pid.size(), 1u);
  EXPECT_EQ(pgid, pid) << "the supervisor leads a group of its own";
  // A signal sent to the test's own process group, such as Ctrl-C at a terminal, therefore does
  // not reach the supervisor.
  EXPECT_NE(std::stoi(pgid[0]), ::getpgrp());

  std::map<int, std::string> fds;
  for (const auto& line : seen_lines(seen, "fd")) {
    // For "190 /x/runtime.lock", stoi stops at the blank and gives 190, and the text after that
    // blank is the target.
    fds[std::stoi(line)] = line.substr(line.find(' ') + 1);
  }
  std::set<int> numbers;
  for (const auto& [n, target] : fds) numbers.insert(n);
  // The whole set is compared, not just the expected members, so any descriptor of the test
  // process that leaks through the launch fails here.
  EXPECT_EQ(numbers, (std::set<int>{0, 1, 2, 190, 191})) << seen;
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1], inst.state("supervisor.log"));
  EXPECT_EQ(fds[2], inst.state("supervisor.log"));
  EXPECT_EQ(fds[190], inst.state("runtime.lock"));
  EXPECT_TRUE(fds[191].starts_with("socket:")) << fds[191];

  // The lock stayed with the supervisor; start.lock was given back.
  EXPECT_TRUE(runtime_lock_busy(inst.roots));
  // A start.lock kept after success would make the next launch wait as if `nolt stop` were
  // running.
  EXPECT_FALSE(start_lock_busy(inst.roots));

  // A second launch asks the recorded supervisor and starts nothing.
  auto again = inst.launch();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->endpoint_generation, endpoints->endpoint_generation);
  // A second supervisor would have its own pid, so unchanged text shows that the first one is
  // still the one in use.
  EXPECT_EQ(inst.seen(), seen);
  std::string requests = slurp(inst.state("fixture-requests"));
  EXPECT_NE(requests.find("\"init_hold_id\":\"" + to_string(hold) + "\""), std::string::npos)
      << requests;
  // One line for each launch: the first also sends an ensure request, to the supervisor it has
  // just started.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), '\n'), 2);
}

TEST(Launcher, SupervisorEnvironmentIsTheAllowListOnly) {
  Installation inst;
  // The names missing from the list below, such as DATABASE_URL and RUST_BACKTRACE, are set here
  // to prove that they are dropped. LANG is unset to prove that a missing variable stays missing
  // and is not passed on as an empty one.
  ScopedEnv env{{"DATABASE_URL", "postgres://elsewhere/db"},
                {"TZ", "Europe/Berlin"},
                {"LANG", std::nullopt},
                {"NOLT_LOCAL_TEST_IDLE_TIMEOUT_MS", "1500"},
                {"NOLT_LOCAL_NO_INSTALL", "1"},
                {"RUST_BACKTRACE", "1"},
                {"LD_PRELOAD", ""}};
  inst.mode("ready");
  ASSERT_TRUE(inst.launch());
  // The expectation is built from this process's real environment, so it holds on any machine.
  // Order counts too, because vectors are compared: the supervisor must see the variables in the
  // order of this list.
  std::vector<std::string> expected;
  for (const char* name :
       {"HOME", "PATH", "TMPDIR", "TZ", "LANG", "LC_ALL", "LC_CTYPE", "USER", "LOGNAME",
        "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "NOLT_LOCAL_ROOT",
        "NOLT_LOCAL_TEST_IDLE_TIMEOUT_MS"}) {
    if (const char* v = std::getenv(name)) expected.push_back(std::string(name) + "=" + v);
  }
  EXPECT_EQ(seen_lines(inst.seen(), "env"), expected);
  EXPECT_EQ(supervisor::supervisor_environment(), expected);
}

struct Outcome {
  const char* mode;
  const char* error;  // the whole text, or its beginning when it ends with "..."
};

TEST(Launcher, EveryReadinessAndEnsureOutcome) {
  // The first three modes fail before readiness is reported, and "ready-then-exit" fails right
  // after it. The rest concern the ensure exchange. The text for "mute" is that of EAGAIN, which a
  // socket read gives when its receive timeout runs out.
  const Outcome cases[] = {
      {"silent", "supervisor exited without a readiness result"},
      {"bogus", "parse supervisor readiness result: ..."},
      {"fail", "supervisor startup failed: PostgreSQL did not start"},
      {"ready-then-exit", "the local stack stopped right after it started; see `nolt status`"},
      {"reject", "local supervisor rejected ensure: not now"},
      {"bare", "local supervisor omitted ensure endpoints"},
      {"elsewhere", "local supervisor returned endpoints for a different generation"},
      {"mute", "Resource temporarily unavailable (os error 11)"},
  };
  for (const Outcome& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new installation for each case, so no lock, record or lingering fixture carries over into
    // the next one.
    Installation inst;
    inst.mode(c.mode);
    // Only the fixture that never answers waits the bound out; the others answer, and get room
    // to do so on a loaded machine.
    const bool mute = std::string_view(c.mode) == "mute";
    auto r = inst.launch(inst.options({.readiness_timeout = mute ? 500ms : 30s}));
    ASSERT_FALSE(r);
    std::string text = r.error().to_string();
    std::string_view want = c.error;
    // Dropping the three dots leaves the fixed beginning to compare. The other texts must match in
    // full, so extra wording around them also fails.
    if (want.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(want.substr(0, want.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, want);
    }
    if (std::string_view(c.mode) == "fail") {
      // The failure may be returned only after the supervisor has gone; otherwise a caller that
      // retries at once could still find runtime.lock held.
      EXPECT_TRUE(fs::exists(inst.state("fixture-exited"))) << "answered before the exit";
    }
    EXPECT_FALSE(start_lock_busy(inst.roots));
  }
}

// The real entry: a set-up that fails (here on a relative runtime directory) comes back as the
// supervisor's detail once it has exited and released runtime.lock; runtime.json is untouched.
TEST(Launcher, RealSupervisorReportsItsFailedSetUp) {
  Installation inst;
  // XDG_RUNTIME_DIR is one of the variables passed on to the supervisor, so the relative path set
  // here reaches the real program.
  ScopedEnv env{{"XDG_RUNTIME_DIR", "relative/run"}};
  std::string before = slurp(runtime_manifest_path(inst.roots));
  supervisor::LaunchOptions o = inst.options();
  o.supervisor_program = NOLT_BINARY;
  auto r = inst.launch(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("supervisor startup failed: "))
      << r.error().to_string();
  EXPECT_FALSE(runtime_lock_busy(inst.roots));
  EXPECT_EQ(slurp(runtime_manifest_path(inst.roots)), before);
  // The supervisor's stdout and stderr go to this log, so a failed set-up leaves something to read
  // there.
  EXPECT_NE(slurp(inst.state("supervisor.log")), "");
}

// A launch on its own thread, on a manual clock.
struct ClockedLaunch {
  // Shared by the test thread, which advances it, and the launch thread, which sleeps on it.
  std::shared_ptr<nolt::async::ManualClock> clock = std::make_shared<nolt::async::ManualClock>();
  std::future<Result<supervisor::EnsureOutput>> result;

  // The thread keeps a reference to `inst`, so the Installation must be declared first and outlive
  // this object. A future from std::async waits in its destructor, so the launch has to be brought
  // to an end before the scope closes.
  explicit ClockedLaunch(const Installation& inst, supervisor::LaunchTimings timings = {}) {
    supervisor::LaunchOptions o = inst.options(timings);
    o.clock = clock;
    result = std::async(std::launch::async, [&inst, o] { return inst.launch(o); });
  }
  // Until the launch sleeps between attempts.
  void await_pause() const {
    // Polls in real time for at most 1000 x 5 ms = 5 s. The clock may be advanced only once the
    // sleeper is registered, because a pause that began after the advance would not be ended by
    // it.
    for (int i = 0; i < 1000 && clock->sleepers() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(clock->sleepers(), 1u);
  }
  // Takes the result out of the future, so it can be called once per launch. A launch that worked
  // gives the text "succeeded".
  std::string failure() {
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
    auto r = result.get();
    return r ? "succeeded" : r.error().to_string();
  }
};

// Nobody calls accept, yet the kernel completes connections into the backlog. A client therefore
// connects and then waits for an answer that does not come.
nolt::UniqueFd listen_unix(const std::string& path) {
  nolt::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

// The lock lasts as long as the returned descriptor. It also blocks other attempts within this
// process, so a test can play `nolt stop` against a launch on another thread.
nolt::UniqueFd hold_lock(const std::string& path) {
  auto a = try_lock_file(path).value();
  EXPECT_TRUE(std::holds_alternative<nolt::UniqueFd>(a));
  return std::move(std::get<nolt::UniqueFd>(a));
}

TEST(LauncherWaits, StartLockHeldByStopUntilTheDeadline) {
  Installation inst;
  nolt::UniqueFd stop = hold_lock(start_lock_path(inst.roots));
  ClockedLaunch launch(inst);
  for (int pass = 0; pass < 3; ++pass) {
    launch.await_pause();
    // Between attempts the launcher keeps no lock.
    EXPECT_FALSE(runtime_lock_busy(inst.roots));
    // The pause is exactly 50 ms: after 49 ms the launch still sleeps, and one more millisecond
    // lets it try again.
    launch.clock->advance(49ms);
    EXPECT_EQ(launch.clock->sleepers(), 1u);
    launch.clock->advance(1ms);
  }
  launch.await_pause();
  // Three pauses have used 150 ms already, so this single step goes past the deadline, and the
  // next attempt is the last.
  launch.clock->advance(480s);
  EXPECT_EQ(launch.failure(), "timed out waiting for `nolt stop` to release the local stack");
}

TEST(LauncherWaits, BusyRuntimeLockGivesTheLastAttemptsReason) {
  Installation inst;
  // Held to the end of the test, so no launch below can start a supervisor. What changes from case
  // to case is the reason given: a concurrent launch, a stop, a failed connect, then an unanswered
  // request.
  nolt::UniqueFd other = hold_lock(runtime_lock_path(inst.roots));
  {
    ClockedLaunch launch(inst);
    launch.await_pause();
    EXPECT_FALSE(start_lock_busy(inst.roots)) << "start.lock comes only after runtime.lock";
    launch.clock->advance(480s);
    EXPECT_EQ(launch.failure(),
              "timed out waiting for a concurrent launch to publish its endpoints");
  }
  {
    // Both locks, nothing launching or running: `stop --hold`.
    nolt::UniqueFd hold = hold_lock(start_lock_path(inst.roots));
    ClockedLaunch launch(inst);
    launch.await_pause();
    launch.clock->advance(480s);
    EXPECT_EQ(launch.failure(), "timed out waiting for `nolt stop` to release the local stack");
  }
  // start.lock was freed with the block above, and a running stack is now on record, so the
  // launcher turns from waiting for others to contacting that supervisor.
  inst.record_unreachable_stack();
  {
    ClockedLaunch launch(inst);
    launch.await_pause();
    launch.clock->advance(480s);
    EXPECT_EQ(launch.failure(),
              "timed out waiting for the local supervisor after: connect to local supervisor: No "
              "such file or directory (os error 2)");
  }
  // A supervisor that accepts but never answers; each exchange has its own (here short) limit.
  nolt::UniqueFd silent = listen_unix(inst.manifest.running->control_socket);
  // The socket now exists, so the connect succeeds and the reported reason moves on from the
  // connect error to the request that got no answer.
  ClockedLaunch launch(inst, {.ensure_limit = 100ms});
  launch.await_pause();
  launch.clock->advance(480s);
  EXPECT_EQ(launch.failure(),
            "timed out waiting for the local supervisor after: supervisor request timed out");
}

// A recorded stack whose processes are all gone is cleared, and the same call starts anew.
TEST(Launcher, StaleRecordIsClearedAndANewSupervisorStarted) {
  Installation inst;
  // Unlike in the waiting test, nobody holds runtime.lock here, so the launcher is free to drop
  // the record and start a supervisor.
  inst.record_unreachable_stack();
  inst.mode("ready");
  auto r = inst.launch();
  ASSERT_TRUE(r) << r.error().to_string();
  // `inst.manifest` still has the old record in memory, whatever the launch wrote to disk.
  EXPECT_NE(r->endpoint_generation, inst.manifest.running->generation_uuid);
  EXPECT_TRUE(runtime_lock_busy(inst.roots));
}

TEST(LauncherWaits, ReleasedStartLockLetsTheWaitingLaunchStart) {
  Installation inst;
  inst.mode("ready");
  nolt::UniqueFd stop = hold_lock(start_lock_path(inst.roots));
  ClockedLaunch launch(inst);
  launch.await_pause();
  // Releasing the lock does not wake the launch. It notices at its next attempt, once the 50 ms
  // pause is over.
  stop.reset();
  launch.clock->advance(50ms);
  EXPECT_EQ(launch.failure(), "succeeded");
}

}  // namespace
}  // namespace nolt_local
