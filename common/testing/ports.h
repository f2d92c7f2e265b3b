// Loopback TCP ports for the tests and benches that start a server process: a socket bound at
// 127.0.0.1, the port a socket is bound to, and a free port held for the process meant to bind it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

#include "common/core/unique_fd.h"

namespace nolt::testing {

// A TCP socket bound at 127.0.0.1:port; invalid when it cannot be made.
inline UniqueFd bound_loopback_socket(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

inline uint16_t port_of(const UniqueFd& fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port for a process started next, held by this process until it ends; 0 when none is
// found. Taken below the kernel's ephemeral range, which outgoing connections draw from. The
// port stays bound here, with address reuse switched on after the bind: a listener binding it
// with reuse, as the supervisor, the server and the stand-in do, takes it beside this socket,
// while another process's free_port, whose bind has no reuse, is refused it and draws again.
inline uint16_t free_port() {
  unsigned low = 32768;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%u", &low) != 1) low = 32768;
    std::fclose(range);
  }
  static std::mutex held_lock;
  static std::vector<UniqueFd> held;
  static thread_local std::mt19937 pick{std::random_device{}()};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const unsigned port =
        low > 11000 ? std::uniform_int_distribution<unsigned>(10000, low - 1)(pick) : 0;
    UniqueFd fd = bound_loopback_socket(static_cast<uint16_t>(port));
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

}  // namespace nolt::testing
