#include "local-runtime/src/supervisor/components.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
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

namespace nolt_local {

namespace asio = boost::asio;
using nolt::Result;

Result<pid_t> child_pid_or_error(const ChildHandle& child, std::string_view name) {
  auto pid = child.pid();
  if (!pid) return nolt::fail("{} has no process id", name);
  return *pid;
}

Result<void> probe_process_group(pid_t group, std::string_view name) {
  if (::kill(-group, 0) == -1 && errno == ESRCH) return {};
  return nolt::fail("{} process group {} still has a live member", name, group);
}

Result<pid_t> record_child_process_group(RuntimeContext& context, const ChildHandle& child,
                                         std::string_view name) {
  pid_t pid = NOLT_TRY(child_pid_or_error(child, name));
  if (!context.manifest.launching) return nolt::fail("launch intent is missing");
  context.manifest.launching->child_process_groups.push_back(static_cast<uint32_t>(pid));
  NOLT_TRY(write_runtime_manifest(context.manifest, runtime_manifest_path(context.roots)));
  return pid;
}

asio::awaitable<void> hold_fail_closed(std::string message) {
  std::string line =
      message + "; retaining child handles and the runtime lock for fail-closed diagnosis\n";
  (void)write_all(STDERR_FILENO, line);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(std::chrono::hours(24));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<Result<StartedComponent>> ComponentProcesses::spawn_recorded_child(
    RuntimeContext& context, Command command, std::string name) {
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
  auto exited = child.try_wait();
  if (!exited) co_return std::move(exited).error();
  if (!*exited) {
    if (::kill(-*pid, SIGTERM) != 0) {
      co_return nolt::Error::format("failed to terminate {} after: {}", name, error.to_string());
    }
    auto waited = co_await child.wait_for(sigterm_limit_);
    if (!waited) co_return std::move(waited).error();
    if (!*waited) {
      co_await hold_fail_closed(
          fmt::format("{} ignored SIGTERM after startup failure: {}", name, error.to_string()));
    }
  }
  if (auto probe = probe_process_group(*pid, name); !probe) co_return std::move(probe).error();
  co_return error;
}

namespace {

struct Captured {
  ExitStatus status;
  std::string err;
};

// Both pipes are drained together so that neither can fill while the program runs.
Result<Captured> run_captured(Command command) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(nolt::last_os_error());
  nolt::UniqueFd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(nolt::last_os_error());
  nolt::UniqueFd err_read(err[0]), err_write(err[1]);
  nolt::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) return std::unexpected(nolt::last_os_error());
  command.fds = {{null.get(), 0}, {out_write.get(), 1}, {err_write.get(), 2}};
  auto process = NOLT_TRY(spawn_process(command));
  out_write.reset();
  err_write.reset();
  null.reset();
  Captured captured;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  char buf[16384];
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(nolt::last_os_error());
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
      } else if (i == 1) {
        captured.err.append(buf, static_cast<size_t>(n));
      }
    }
  }
  int raw = 0;
  while (::waitpid(process.pid, &raw, 0) < 0) {
    if (errno != EINTR) return std::unexpected(nolt::last_os_error());
  }
  captured.status = ExitStatus{raw};
  return captured;
}

}  // namespace

asio::awaitable<Result<void>> run_checked_command(Command command, std::string label) {
  auto ran = co_await nolt::run_blocking([&] { return run_captured(std::move(command)); });
  if (!ran) co_return std::unexpected(std::move(ran).error().context(label));
  if (!ran->status.success()) {
    co_return nolt::fail("{} failed: {}", label, nolt::utf8::lossy(ran->err));
  }
  co_return Result<void>{};
}

}  // namespace nolt_local
