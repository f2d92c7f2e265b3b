// Loopback TCP ports for the tests and benches that start a server process: a socket bound at
// 127.0.0.1, the port a socket is bound to, and free ports held for the process meant to bind them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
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

// `count` consecutive ports for a process started next, the first returned; 0 when none are
// found. They are held by this process until it ends, outside the kernel's ephemeral range, which
// outgoing connections draw from. Each stays bound here, with address reuse switched on after
// the bind: a listener binding it with reuse, as the supervisor, the server and the stand-in do,
// takes it beside this socket, while another process's free_ports, whose bind has no reuse, is
// refused it and draws again.
inline uint16_t free_ports(unsigned count) {
  unsigned low = 32768, high = 60999;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%u %u", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(range);
  }
  // From 10000 up to the ephemeral range, or above it when it starts lower than that.
  const unsigned from = low > 11000 ? 10000 : std::min(high + 1, 64000u);
  const unsigned to = low > 11000 ? low : 65536;
  if (count == 0 || to - from < count) return 0;
  static std::mutex held_lock;
  static std::vector<UniqueFd> held;
  static thread_local std::mt19937 pick{std::random_device{}()};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const unsigned first = std::uniform_int_distribution<unsigned>(from, to - count)(pick);
    std::vector<UniqueFd> run;
    for (unsigned i = 0; i < count; ++i) {
      UniqueFd fd = bound_loopback_socket(static_cast<uint16_t>(first + i));
      if (!fd) break;
      run.push_back(std::move(fd));
    }
    if (run.size() < count) continue;
    int one = 1;
    for (const UniqueFd& fd : run)
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    std::lock_guard lock(held_lock);
    for (UniqueFd& fd : run) held.push_back(std::move(fd));
    return static_cast<uint16_t>(first);
  }
  return 0;
}

inline uint16_t free_port() {
  return free_ports(1);
}

}  // namespace nolt::testing
