// An IP socket address written as "a.b.c.d:port" or "[v6]:port".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local-runtime/src/json_record.h"

namespace nolt_local {

struct SocketAddr {
  std::string ip;  // the address without brackets, in its normal text form
  bool v6 = false;
  uint16_t port = 0;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

std::optional<SocketAddr> parse_socket_addr(std::string_view text);
std::string to_string(const SocketAddr& addr);

}  // namespace nolt_local

template <>
struct nolt_local::json::JsonValue<nolt_local::SocketAddr> {
  static std::unique_ptr<ValueSlot> slot(SocketAddr& dest) {
    return parsed_slot(
        dest, [](std::string_view t) { return parse_socket_addr(t); }, "socket address");
  }
};
