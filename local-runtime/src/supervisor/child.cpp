#include "local-runtime/src/supervisor/child.h"

#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/core/os_error.h"

namespace nolt_local {

namespace asio = boost::asio;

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
  status_ = ExitStatus{raw};
  pidfd_.reset();
  return status_;
}

asio::awaitable<nolt::Result<std::optional<ExitStatus>>> ChildHandle::wait_for(
    std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto status = try_wait();
    if (!status || *status || Clock::now() >= deadline) co_return status;
    int copy = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) co_return std::unexpected(nolt::last_os_error());
    asio::posix::stream_descriptor readable(executor, copy);
    asio::steady_timer timer(executor, deadline);
    boost::system::error_code ec_wait, ec_timer;
    // A pidfd becomes readable when the process exits. A report can also come before the exit
    // (seen just after the child closed a connection of ours: the reactor can hand a closed
    // descriptor's event to the registration that reused its slot), so the rest of the limit
    // is waited out, after a short pause that keeps a repeated report from spinning.
    auto woke = co_await (readable.async_wait(asio::posix::stream_descriptor::wait_read,
                                              asio::redirect_error(asio::use_awaitable, ec_wait)) ||
                          timer.async_wait(asio::redirect_error(asio::use_awaitable, ec_timer)));
    auto after = try_wait();
    if (!after || *after) co_return after;
    if (woke.index() == 0 && Clock::now() < deadline) {
      timer.expires_after(
          std::min<Clock::duration>(std::chrono::milliseconds(5), deadline - Clock::now()));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec_timer));
    }
  }
}

asio::awaitable<nolt::Result<ExitStatus>> ChildHandle::wait() {
  while (true) {
    auto r = co_await wait_for(std::chrono::hours(24));
    if (!r) co_return std::unexpected(std::move(r).error());
    if (*r) co_return **r;
  }
}

nolt::Result<ChildHandle> spawn_child(const Command& command) {
  return ChildHandle(NOLT_TRY(spawn_process(command)));
}

}  // namespace nolt_local
