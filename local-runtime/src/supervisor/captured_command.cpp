/*
 * Runs a command with empty input and collects its output and error text through two pipes until
 * both end or the deadline passes. A single poll loop serves both pipes, so a child that fills one
 * of them cannot block while the other is being read. Once the child has started, each way out of
 * the loop waits for it, and a timeout or poll failure kills it first.
 */
#include "local-runtime/src/supervisor/captured_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "common/core/os_error.h"
#include "common/core/unique_fd.h"

namespace nolt_local::supervisor {

using nolt::Result;

namespace {

int poll_timeout(std::optional<std::chrono::steady_clock::time_point> deadline) {
  // A negative timeout makes poll wait without limit.
  if (!deadline) return -1;
  // Rounding up keeps a remaining 0.4 ms from becoming 0, which would end the wait too early. A
  // deadline already past gives 0, so poll only looks once.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

Result<int> reap(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return std::unexpected(nolt::last_os_error());
  }
  return raw;
}

}  // namespace

Result<Captured> run_captured(Command command,
                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(nolt::last_os_error());
  // Each pair gets its owners before the next call that can fail, so an early return closes it.
  nolt::UniqueFd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(nolt::last_os_error());
  nolt::UniqueFd err_read(err[0]), err_write(err[1]);
  nolt::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) return std::unexpected(nolt::last_os_error());
  command.fds = {{null.get(), 0}, {out_write.get(), 1}, {err_write.get(), 2}};
  auto process = NOLT_TRY(spawn_process(command));
  // The parent must drop its own write ends, or the pipes would never report their end and the
  // loop would not finish.
  out_write.reset();
  err_write.reset();
  null.reset();
  Captured captured;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&captured.out, &captured.err};
  char buf[16384];
  int open_count = 2;
  while (open_count > 0) {
    int ready = ::poll(fds, 2, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Saved first because kill and waitpid may overwrite errno.
      int saved = errno;
      ::kill(process.pid, SIGKILL);
      (void)reap(process.pid);
      return std::unexpected(nolt::os_error(saved));
    }
    if (ready == 0) {
      ::kill(process.pid, SIGKILL);
      // Text read before the timeout stays in the result, and the status is that of the ended
      // child.
      captured.status = ExitStatus{NOLT_TRY(reap(process.pid))};
      captured.timed_out = true;
      return captured;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll ignores negative descriptors, so a finished pipe no longer wakes the loop. A read
        // error ends the stream just as its normal end does.
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  captured.status = ExitStatus{NOLT_TRY(reap(process.pid))};
  return captured;
}

}  // namespace nolt_local::supervisor
