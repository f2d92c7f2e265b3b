// Sockets for the stack's tests: a loopback TCP listener (close-on-exec, as the supervisor's
// pinned listeners are), its port, a Unix socket left bound at a path, and whether a path exists
// without following a link.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/core/unique_fd.h"

namespace nolt_local::test {

// An invalid descriptor when the socket cannot be made.
inline nolt::UniqueFd tcp_listener() {
  nolt::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16)) {
    return nolt::UniqueFd();
  }
  return fd;
}

// A port free at the time of asking.
inline uint16_t free_port() {
  auto fd = tcp_listener();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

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
