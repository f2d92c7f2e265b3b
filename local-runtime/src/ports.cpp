/*
 * Derives a starting index from the installation UUID and walks the pinned range from there,
 * probing loopback ports until two are free, so the same UUID with the same ports busy gives the
 * same pair. The probe binds and listens for real, then closes the socket, so a result says a port
 * was free at that moment and reserves nothing. A pair that comes from elsewhere is checked for
 * form only, without probing.
 */
#include "local-runtime/src/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/core/unique_fd.h"

namespace nolt_local {

bool loopback_port_free(uint16_t port) {
  nolt::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
         ::listen(fd.get(), 1) == 0;
}

uint32_t first_port_index(const Uuid& uuid) {
  // Horner's rule on the 16 bytes keeps the remainder small at every step.
  uint32_t rem = 0;
  for (uint8_t b : uuid.bytes) rem = (rem * 256 + b) % kPinnedPortCount;
  return rem;
}

nolt::Result<std::pair<uint16_t, uint16_t>> pick_browser_ports(const Uuid& uuid,
                                                               const PortProbe& probe) {
  const uint32_t start = first_port_index(uuid);
  auto port_at = [&](uint32_t i) {
    // Wraps at the end of the range: with start 12767, i = 0 gives port 32767 and i = 1 gives
    // 20000.
    return static_cast<uint16_t>(kFirstPinnedPort + (start + i) % kPinnedPortCount);
  };
  auto failed = [] {
    return nolt::fail("no two free loopback ports in {}..{}", kFirstPinnedPort,
                      kFirstPinnedPort + kPinnedPortCount);
  };
  uint32_t d = 0;
  while (d < kPinnedPortCount && !probe(port_at(d))) ++d;
  // Covers two cases: d = 12768 when no port was free, and d = 12767 when only the last candidate
  // was, which leaves none for the CDN.
  if (d + 1 >= kPinnedPortCount) return failed();
  // The CDN search goes on from the dashboard's index and never wraps below it.
  for (uint32_t c = d + 1; c < kPinnedPortCount; ++c) {
    if (probe(port_at(c))) return std::pair{port_at(d), port_at(c)};
  }
  return failed();
}

nolt::Result<void> validate_browser_ports(uint16_t dashboard, uint16_t cdn) {
  if (dashboard == cdn || dashboard < 1024 || cdn < 1024) {
    return nolt::fail("browser ports must be distinct non-system ports");
  }
  return {};
}

}  // namespace nolt_local
