/*
 * Splits an address at its last colon, validates port and host separately and rewrites the host in
 * normal form, so that equal addresses compare equal as text: "[0:0::1]:80" becomes "::1" with
 * port 80.
 */
#include "local-runtime/src/socket_addr.h"

#include <arpa/inet.h>

#include <charconv>

namespace nolt_local {

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  SocketAddr addr;
  auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), addr.port);
  // Refuses a missing port, 65536 as out of range, and "80x" for its unread rest.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return std::nullopt;
  }
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    addr.v6 = true;
  }
  std::string h(host);
  unsigned char buf[16];
  // Without brackets the host must be IPv4, so "::1:80" is refused.
  if (::inet_pton(addr.v6 ? AF_INET6 : AF_INET, h.c_str(), buf) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  ::inet_ntop(addr.v6 ? AF_INET6 : AF_INET, buf, out, sizeof out);
  addr.ip = out;
  return addr;
}

std::string to_string(const SocketAddr& addr) {
  return addr.v6 ? fmt::format("[{}]:{}", addr.ip, addr.port)
                 : fmt::format("{}:{}", addr.ip, addr.port);
}

}  // namespace nolt_local
