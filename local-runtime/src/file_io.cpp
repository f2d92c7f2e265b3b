/*
 * Moves bytes with loops over the POSIX calls write, send and read, because one call may transfer
 * only part of what was asked or be interrupted by a signal. Errors are built from errno, so each
 * is taken directly after the call that failed. Warnings go through the same loop as other
 * descriptor writes, with the result discarded.
 */
#include "local-runtime/src/file_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "common/core/os_error.h"
#include "common/core/unique_fd.h"

namespace nolt_local {

std::unexpected<nolt::Error> os_failure(std::string context) {
  return std::unexpected(nolt::last_os_error().context(std::move(context)));
}

nolt::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(nolt::last_os_error());
    // After a short write only the accepted prefix goes: with 3 of 10 bytes taken, the next pass
    // offers the remaining 7.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

nolt::Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(nolt::last_os_error());
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

nolt::Result<void> print_stdout(std::string_view text, std::string context) {
  // The flush brings out an error that buffering would otherwise delay past this call.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return os_failure(std::move(context));
  }
  return {};
}

void write_warning(std::string_view line) {
  (void)write_all(STDERR_FILENO, std::string(line) + "\n");
}

nolt::Result<std::string> read_whole_file(const std::string& path) {
  nolt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(nolt::last_os_error());
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(nolt::last_os_error());
    // Zero means end of file, so an empty file gives an empty string.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace nolt_local
