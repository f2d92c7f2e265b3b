/*
 * Reaps a spawned process and turns its wait status into a test and a text. try_wait makes the
 * waitpid call and stores the result; wait_for calls it at once and hands it on as the check to
 * repeat when the pidfd reports, and wait repeats wait_for until a status arrives. Storing the
 * status is the turning point: from then on pid gives none and try_wait answers from memory.
 */
#include "local-runtime/src/supervisor/child.h"

#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/clock.h"
#include "common/async/recheck.h"
#include "common/core/os_error.h"

namespace nolt_local::supervisor {

namespace asio = boost::asio;

// The exit code means something only for a normal exit, so that is tested first: raw 0 is a
// success, raw 256 is exit code 1, and raw 9 (killed by SIGKILL) fails the first test.
bool ExitStatus::success() const {
  return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

std::string format_exit_status(ExitStatus status) {
  if (WIFEXITED(status.raw)) return fmt::format("exit status: {}", WEXITSTATUS(status.raw));
  if (WIFSIGNALED(status.raw)) {
    int sig = WTERMSIG(status.raw);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text =
        abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status.raw)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {}", status.raw);
}

ChildHandle::ChildHandle(SpawnedProcess process)
    : pid_(process.pid), pidfd_(std::move(process.pidfd)) {}

std::optional<pid_t> ChildHandle::pid() const {
  if (status_) return std::nullopt;
  return pid_;
}

nolt::Result<std::optional<ExitStatus>> ChildHandle::try_wait() {
  if (status_) return status_;
  int raw = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &raw, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r < 0) return std::unexpected(nolt::last_os_error());
  if (r == 0) return std::nullopt;
  // From here the kernel may give the pid to another process, so it must not be waited for or
  // signalled again.
  status_ = ExitStatus{raw};
  pidfd_.reset();
  return status_;
}

asio::awaitable<nolt::Result<std::optional<ExitStatus>>> ChildHandle::wait_for(
    std::chrono::milliseconds limit) {
  const nolt::async::Clock& clock = *nolt::async::system_clock();
  const auto deadline = clock.now() + limit;
  auto status = try_wait();
  // Returns on an error or a finished child; past this point the child is unreaped and pidfd_ is
  // still open to copy.
  if (!status || *status) co_return status;
  // A pidfd becomes readable when the process exits; the wait watches a copy, as the descriptor
  // closes what it holds. A report can also come before the exit (seen just after the child
  // closed a connection of ours), so only waitpid says the child is gone.
  int copy = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return std::unexpected(nolt::last_os_error());
  asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, copy);
  co_return co_await nolt::async::wait_and_recheck(readable,
                                                   asio::posix::stream_descriptor::wait_read, clock,
                                                   deadline, [this] { return try_wait(); });
}

asio::awaitable<nolt::Result<ExitStatus>> ChildHandle::wait() {
  while (true) {
    // An elapsed limit is no error here: none comes back and the next day-long wait begins.
    NOLT_CO_LET(r, wait_for(std::chrono::hours(24)));
    if (r) co_return *r;
  }
}

nolt::Result<ChildHandle> spawn_child(const Command& command) {
  return ChildHandle(NOLT_TRY(spawn_process(command)));
}

}  // namespace nolt_local::supervisor
