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
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/core/unique_fd.h"

namespace nolt_local::test {

// A TCP socket bound at 127.0.0.1:port; invalid when it cannot be made.
inline nolt::UniqueFd bound_loopback_socket(uint16_t port) {
  nolt::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nolt::UniqueFd();
  return fd;
}

// An invalid descriptor when the socket cannot be made. Port 0: one the kernel picks.
inline nolt::UniqueFd tcp_listener(uint16_t port = 0) {
  nolt::UniqueFd fd = bound_loopback_socket(port);
  if (!fd || ::listen(fd.get(), 16)) return nolt::UniqueFd();
  return fd;
}

inline uint16_t port_of(const nolt::UniqueFd& fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port for a process started next, held by this test process until it ends; 0 when none is
// found. Taken below the kernel's ephemeral range, which outgoing connections draw from. The
// port stays bound here, with address reuse switched on after the bind: a listener binding it
// with reuse, as the supervisor, the server and the stand-in do, takes it beside this socket,
// while another test's free_port, whose bind has no reuse, is refused it and draws again.
inline uint16_t free_port() {
  unsigned low = 32768;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%u", &low) != 1) low = 32768;
    std::fclose(range);
  }
  static std::mutex held_lock;
  static std::vector<nolt::UniqueFd> held;
  static thread_local std::mt19937 pick{std::random_device{}()};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const unsigned port =
        low > 11000 ? std::uniform_int_distribution<unsigned>(10000, low - 1)(pick) : 0;
    nolt::UniqueFd fd = bound_loopback_socket(static_cast<uint16_t>(port));
    if (!fd) continue;
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const uint16_t bound = port_of(fd);
    std::lock_guard lock(held_lock);
    held.push_back(std::move(fd));
    return bound;
  }
  return 0;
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
