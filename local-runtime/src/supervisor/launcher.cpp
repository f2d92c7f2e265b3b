/*
 * Gets the endpoints of the local stack from a running supervisor, or starts a detached one and
 * then asks it. launch_stack loops: it reloads the manifest, sends "ensure" when a generation is
 * running, and otherwise tries for both locks. With both held, spawn_supervisor hands the runtime
 * lock and one end of a socket pair to the child, and start_supervisor reads the readiness line
 * from the other end. A ready supervisor does not end the loop, as the next pass fetches its
 * endpoints by the same "ensure" path a concurrent launcher takes.
 */
#include "local-runtime/src/supervisor/launcher.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <cstdlib>
#include <exception>
#include <filesystem>

#include "common/async/blocking.h"
#include "common/core/os_error.h"
#include "local-runtime/src/catalog.h"
#include "local-runtime/src/commands/cli.h"
#include "local-runtime/src/locks.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/supervisor/component_log.h"
#include "local-runtime/src/supervisor/readiness.h"
#include "local-runtime/src/supervisor/spawn.h"
#include "local-runtime/src/supervisor/stale_launch.h"

namespace nolt_local::supervisor {
namespace {

namespace asio = nolt::asio;
using nolt::Result;

// The stack-trace request variable of the allow-list has no counterpart in these programs.
constexpr const char* kForwarded[] = {"HOME",
                                      "PATH",
                                      "TMPDIR",
                                      "TZ",
                                      "LANG",
                                      "LC_ALL",
                                      "LC_CTYPE",
                                      "USER",
                                      "LOGNAME",
                                      "XDG_RUNTIME_DIR",
                                      "XDG_DATA_HOME",
                                      "XDG_STATE_HOME",
                                      "XDG_CACHE_HOME",
                                      "NOLT_LOCAL_ROOT",
                                      "NOLT_LOCAL_TEST_IDLE_TIMEOUT_MS"};

// Needs manifest.running to be set, which launch_stack tests before it calls. Both UUIDs must
// match the manifest read before the request, so an answer given for another generation becomes an
// error. A refusal or mismatch ends the launch, whereas a failed exchange is tried again.
Result<EnsureOutput> check_ensure_answer(ControlResponse answer, const RuntimeManifest& manifest) {
  if (!answer.ok) return nolt::fail("local supervisor rejected ensure: {}", answer.detail);
  if (!answer.endpoints) return nolt::fail("local supervisor omitted ensure endpoints");
  if (answer.endpoints->installation_uuid != manifest.installation_uuid ||
      answer.endpoints->endpoint_generation != manifest.running->generation_uuid) {
    return nolt::fail("local supervisor returned endpoints for a different generation");
  }
  return std::move(*answer.endpoints);
}

Result<std::string> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::unexpected(nolt::os_error(ec.value()).context("find the nolt executable"));
  return path.string();
}

Result<nolt::UniqueFd> open_null_input() {
  nolt::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(nolt::last_os_error().context("open /dev/null"));
  return fd;
}

struct Spawned {
  SpawnedProcess process;
  nolt::UniqueFd ready;  // the launcher's end, with its read time-out
};

// Both locks are held; `runtime_lock` is handed to the supervisor and closed here either way.
Result<Spawned> spawn_supervisor(const ManagedRoots& roots, nolt::UniqueFd runtime_lock,
                                 const LaunchOptions& o) {
  // The manifest is read again under both locks, because the copy launch_stack read before it took
  // them may be out of date. Everything up to the spawn can fail without leaving a new process
  // behind.
  ArtifactPair catalog = NOLT_TRY(load_artifact_catalog(current_platform()));
  RuntimeManifest manifest =
      NOLT_TRY(load_runtime_manifest(roots, catalog, commands::kNoltVersion));
  NOLT_TRY(recover_stale_launch(roots, manifest, *o.table));

  int pair[2];
  // Close-on-exec keeps the original descriptors out of the supervisor, which gets only the copy
  // at kReadinessFd. Our copy of `theirs` closes on return, so a child that dies before it writes
  // is seen as end of file and not as silence until the time-out.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(nolt::last_os_error().context("create readiness channel"));
  }
  nolt::UniqueFd ours(pair[0]), theirs(pair[1]);
  // timeval takes whole seconds plus the rest in microseconds: 1500 ms becomes 1 and 500000. A
  // value of zero would mean no time-out at all to the socket.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(o.timings.readiness_timeout);
  timeval tv{static_cast<time_t>(secs.count()),
             static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          o.timings.readiness_timeout - secs)
                                          .count())};
  if (::setsockopt(ours.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(nolt::last_os_error().context("create readiness channel"));
  }

  std::string program = o.supervisor_program;
  if (program.empty()) program = NOLT_TRY(own_executable());
  nolt::UniqueFd log = NOLT_TRY(open_supervisor_log(join_path(roots.state, "supervisor.log")));
  nolt::UniqueFd null_input = NOLT_TRY(open_null_input());

  Command command;
  command.program = program;
  // The two numbers told to the supervisor must be the ones the table below puts the descriptors
  // on.
  command.args = {"__supervise", "--lock-fd", std::to_string(kRuntimeLockFd), "--ready-fd",
                  std::to_string(kReadinessFd)};
  command.env = supervisor_environment();
  command.fds = {{null_input.get(), 0},
                 {log.get(), 1},
                 {log.get(), 2},
                 {runtime_lock.get(), kRuntimeLockFd},
                 {theirs.get(), kReadinessFd}};
  // A group of its own keeps a Ctrl-C meant for the launcher's foreground group from also stopping
  // the supervisor.
  command.new_process_group = true;
  auto process = spawn_process(command);
  if (!process)
    return std::unexpected(std::move(process).error().context("spawn local supervisor"));
  // The lock stays held: the supervisor's descriptor 190 shares this open file.
  return Spawned{std::move(*process), std::move(ours)};
}

// Blocks until the process has exited; its status does not matter.
void wait_for_exit(pid_t pid) {
  int status = 0;
  // EINTR only means that a signal came before the child ended, so the wait goes on; any other
  // error, such as ECHILD for a child already reaped, ends it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Succeeds only when the supervisor has reported ok. A missing or unreadable line returns at once
// without a wait, since the child may still be running. After a reported failure the child is
// reaped first, so it no longer holds its copy of the runtime lock when the caller sees the error.
asio::awaitable<Result<void>> start_supervisor(const ManagedRoots& roots,
                                               nolt::UniqueFd runtime_lock,
                                               const LaunchOptions& o) {
  auto spawned = NOLT_CO_TRY(spawn_supervisor(roots, std::move(runtime_lock), o));
  // Empty only until the try block assigns it; the catch block returns, so the dereferences below
  // always find a value.
  std::optional<Result<ReadyMessage>> message;
  try {
    message = co_await nolt::async::run_blocking(
        [fd = std::move(spawned.ready)]() mutable { return read_ready_message(std::move(fd)); });
  } catch (const std::exception& e) {
    co_return nolt::fail("join supervisor readiness reader: {}", e.what());
  }
  if (!*message) co_return std::unexpected(std::move(*message).error());
  if (!(*message)->ok) {
    pid_t pid = spawned.process.pid;
    co_await nolt::async::run_blocking([pid] { wait_for_exit(pid); });
    co_return nolt::fail("supervisor startup failed: {}", (*message)->detail);
  }
  co_return Result<void>{};
}

}  // namespace

std::vector<std::string> supervisor_environment() {
  std::vector<std::string> env;
  for (const char* name : kForwarded) {
    // A variable set to nothing is still forwarded, as "TZ=", while an unset one is left out.
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

Result<nolt::UniqueFd> open_supervisor_log(const std::string& path) {
  // If the cap fails no log is opened, and spawn_supervisor gives up before it starts anything.
  NOLT_TRY(cap_component_log(path));
  return open_log_append(path);
}

// `roots` is held by reference across every suspension, so it must outlive the coroutine. Each
// pass needs a fresh manifest because other processes may publish or drop the running generation
// in between. A failed exchange is not final: if that supervisor is gone, its lock is free and
// this same pass can start a new one.
asio::awaitable<Result<EnsureOutput>> launch_stack(const ManagedRoots& roots,
                                                   std::optional<Uuid> init_hold_id,
                                                   std::optional<Uuid> open_hold_id,
                                                   LaunchOptions o) {
  const nolt::async::Clock& clock = *o.clock;
  auto catalog = NOLT_CO_TRY(load_artifact_catalog(current_platform()));
  const auto deadline = clock.now() + o.timings.deadline;
  bool started = false;
  for (;;) {
    auto manifest = NOLT_CO_TRY(load_runtime_manifest(roots, catalog, commands::kNoltVersion));
    std::string wait_reason = "a concurrent launch to publish its endpoints";
    if (manifest.running) {
      auto answer = co_await nolt::async::run_blocking([&] {
        return send_supervisor_request(*manifest.running, "ensure", init_hold_id, open_hold_id,
                                       o.timings.ensure_limit);
      });
      if (answer) co_return check_ensure_answer(std::move(*answer), manifest);
      wait_reason = fmt::format("the local supervisor after: {}", answer.error().to_string());
    }
    {  // Both locks are given back (or handed on) before any pause.
      auto runtime_lock = NOLT_CO_TRY(try_lock_file(runtime_lock_path(roots)));
      if (auto* runtime_fd = std::get_if<nolt::UniqueFd>(&runtime_lock)) {
        // start.lock is tried only while runtime.lock is held. If it is busy, the runtime lock is
        // released at the end of this scope, so the pause below blocks nobody.
        auto start_lock = NOLT_CO_TRY(try_lock_file(start_lock_path(roots)));
        if (std::holds_alternative<nolt::UniqueFd>(start_lock)) {
          // Both locks are free although this call already had a supervisor report ready, so that
          // supervisor has let go of its lock. Failing here stops a stack that dies after each
          // start from being restarted until the deadline.
          if (started) {
            co_return nolt::fail(
                "the local stack stopped right after it started; see `nolt status`");
          }
          NOLT_CO_CHECK(start_supervisor(roots, std::move(*runtime_fd), o));
          started = true;
          continue;  // start.lock goes with this scope; the runtime lock is the supervisor's
        }
        wait_reason = "`nolt stop` to release the local stack";
      } else if (!manifest.running && !manifest.launching && start_lock_busy(roots)) {
        // Both locks busy with nothing launching or running: a `stop --hold`, which keeps
        // runtime.lock as well, so the reason above alone would never name it.
        wait_reason = "`nolt stop` to release the local stack";
      }
    }
    // Tested after a whole attempt, so even a zero deadline gets one try, and wait_reason names
    // what blocked the latest one.
    if (clock.now() >= deadline) co_return nolt::fail("timed out waiting for {}", wait_reason);
    co_await clock.sleep_for(o.timings.pause);
  }
}

}  // namespace nolt_local::supervisor
