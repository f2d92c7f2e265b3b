// Sockets for the stack's tests: a loopback TCP listener (close-on-exec, as the supervisor's
// pinned listeners are), a Unix socket left bound at a path, and whether a path exists without
// following a link. Ports come from common/testing/ports.h.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/core/unique_fd.h"
#include "common/testing/ports.h"

namespace nolt_local::test {

// An invalid descriptor when the socket cannot be made. Port 0: one the kernel picks.
inline nolt::UniqueFd tcp_listener(uint16_t port = 0) {
  nolt::UniqueFd fd = nolt::testing::bound_loopback_socket(port);
  if (!fd || ::listen(fd.get(), 16)) return nolt::UniqueFd();
  return fd;
}

using nolt::testing::free_port;
using nolt::testing::port_of;

// Binds a Unix socket at `path` and closes it: the file stays, nothing listens.
inline bool bind_unix_socket(const std::string& path) {
  nolt::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

inline bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace nolt_local::test
