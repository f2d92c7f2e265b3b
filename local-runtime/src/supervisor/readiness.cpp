/*
 * Carries one newline-ended message from a new supervisor to its launcher, and puts inherited
 * descriptors on fixed numbers before an exec.
 */
#include "local-runtime/src/supervisor/readiness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/core/os_error.h"
#include "local-runtime/src/file_io.h"

namespace nolt_local::supervisor {

nolt::Result<void> write_ready_message(int fd, const ReadyMessage& message) {
  // The launcher may have left (Ctrl-C during a slow first start): that is a write error.
  return send_all(fd, encode_ready_message(message) + "\n");
}

nolt::Result<ReadyMessage> read_ready_message(nolt::UniqueFd fd) {
  std::string line;
  char buf[8192];
  while (line.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(nolt::last_os_error());
    // Bytes that arrived without a newline are still parsed below; only an empty result counts as
    // an exit without an answer.
    if (n == 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  fd.reset();
  if (line.empty()) return nolt::fail("supervisor exited without a readiness result");
  // Bytes read past the first newline are dropped, as the decoder is given one line.
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl + 1);
  auto message = decode_ready_message(line);
  if (!message) {
    return std::unexpected(std::move(message).error().context("parse supervisor readiness result"));
  }
  return message;
}

int dup_to_fixed_fd(int fd, int target) noexcept {
  // dup2 onto the same number changes nothing, so close-on-exec would stay set and the program
  // would start without the descriptor.
  if (fd == target) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) return errno;
    return 0;
  }
  while (::dup2(fd, target) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace nolt_local::supervisor
