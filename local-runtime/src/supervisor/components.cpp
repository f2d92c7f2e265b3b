/*
 * Starts processes in groups of their own, notes each group in the runtime manifest, and takes a
 * process down again when its start fails. spawn_recorded_child spawns first and records second,
 * so a failed record already needs terminate_after_startup_failure: SIGTERM to the group, a
 * bounded wait for the leader, then a probe for survivors. The launch intent in the shared
 * RuntimeContext must be set before a spawn. run_checked_command stands apart: it records nothing
 * and runs its program on a blocking call.
 */
#include "local-runtime/src/supervisor/components.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/blocking.h"
#include "common/core/os_error.h"
#include "common/core/utf8.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/process_identity.h"
#include "local-runtime/src/supervisor/captured_command.h"

namespace nolt_local::supervisor {

namespace asio = boost::asio;
using nolt::Result;

Result<pid_t> child_pid_or_error(const ChildHandle& child, std::string_view name) {
  auto pid = child.pid();
  if (!pid) return nolt::fail("{} has no process id", name);
  return *pid;
}

Result<void> probe_process_group(pid_t group, std::string_view name) {
  // Signal 0 delivers nothing and only asks whether the group exists. Just ESRCH proves it gone;
  // EPERM counts as live, and so does an unreaped leader, so reap before probing.
  if (::kill(-group, 0) == -1 && errno == ESRCH) return {};
  return nolt::fail("{} process group {} still has a live member", name, group);
}

Result<pid_t> record_child_process_group(RuntimeContext& context, const ChildHandle& child,
                                         std::string_view name) {
  pid_t pid = NOLT_TRY(child_pid_or_error(child, name));
  if (!context.manifest.launching) return nolt::fail("launch intent is missing");
  // The pid serves as group id because the child was spawned as leader of a new group.
  context.manifest.launching->child_process_groups.push_back(static_cast<uint32_t>(pid));
  NOLT_TRY(write_runtime_manifest(context.manifest, runtime_manifest_path(context.roots)));
  return pid;
}

asio::awaitable<void> hold_fail_closed(std::string message) {
  std::string line =
      message + "; retaining child handles and the runtime lock for fail-closed diagnosis\n";
  (void)write_all(STDERR_FILENO, line);
  // Suspending on a timer rather than blocking the thread leaves other coroutines on the executor
  // running.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(std::chrono::hours(24));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<Result<StartedComponent>> ComponentProcesses::spawn_recorded_child(
    RuntimeContext& context, Command command, std::string name) {
  // Both the record and the later kill of the negated pid depend on this.
  command.new_process_group = true;
  auto child = spawn_child(command);
  if (!child) co_return std::unexpected(std::move(child).error().context("start {}", name));
  auto group = record_child_process_group(context, *child, name);
  if (!group) {
    nolt::Error reported =
        co_await terminate_after_startup_failure(*child, name, std::move(group).error());
    co_return std::unexpected(std::move(reported));
  }
  co_return StartedComponent{std::move(name), std::move(*child), *group};
}

asio::awaitable<nolt::Error> ComponentProcesses::terminate_after_startup_failure(
    ChildHandle& child, std::string_view name, nolt::Error error) {
  auto pid = child_pid_or_error(child, name);
  if (!pid) co_return std::move(pid).error();
  // A leader that has already exited gets no signal, but its group is still probed below.
  auto exited = child.try_wait();
  if (!exited) co_return std::move(exited).error();
  if (!*exited) {
    // The negative pid addresses the whole group, so helpers the child started are told to stop as
    // well.
    if (::kill(-*pid, SIGTERM) != 0) {
      co_return nolt::Error::format("failed to terminate {} after: {}", name, error.to_string());
    }
    auto waited = co_await child.wait_for(sigterm_limit_);
    if (!waited) co_return std::move(waited).error();
    // Does not come back from the hold, so the probe below is reached only with the leader reaped.
    if (!*waited) {
      co_await hold_fail_closed(
          fmt::format("{} ignored SIGTERM after startup failure: {}", name, error.to_string()));
    }
  }
  // The wait covered the leader alone. A surviving helper makes the probe fail, and that error
  // replaces the start error.
  if (auto probe = probe_process_group(*pid, name); !probe) co_return std::move(probe).error();
  co_return error;
}

asio::awaitable<nolt::Error> ComponentProcesses::terminate_after_startup_failure(
    StartedComponent& component, nolt::Error error) {
  // For a reaped child the other overload would answer "has no process id" and lose the real
  // error, so the saved group is probed instead.
  if (component.child.pid()) {
    co_return co_await terminate_after_startup_failure(component.child, component.name,
                                                       std::move(error));
  }
  auto probe = probe_process_group(component.process_group, component.name);
  co_return probe ? std::move(error) : std::move(probe).error();
}

asio::awaitable<Result<void>> run_checked_command(Command command, std::string label,
                                                  std::optional<std::chrono::milliseconds> limit) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Fixed before the work is handed over, so time spent waiting for a thread counts against the
  // limit.
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  auto ran = co_await nolt::async::run_blocking(
      [&] { return run_captured(std::move(command), deadline); });
  if (!ran) co_return std::unexpected(std::move(ran).error().context(label));
  // Comes before the status test, which the kill would also fail, hiding the reason behind
  // whatever the program had printed.
  if (ran->timed_out) co_return nolt::fail("{} failed: timed out", label);
  if (!ran->status.success()) {
    co_return nolt::fail("{} failed: {}", label, nolt::utf8::lossy(ran->err));
  }
  co_return Result<void>{};
}

}  // namespace nolt_local::supervisor
