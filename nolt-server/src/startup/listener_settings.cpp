/*
 * Turns environment variables into one of two settings structs, and converts socket addresses to
 * and from text. The mode variable picks the hosted or the local reader, and both build on small
 * helpers that fetch a variable, parse it and put its name into the error. Failures travel as
 * Result values and NOLT_TRY leaves at the first one, so the order of the reads decides which
 * error is reported.
 */
#include "nolt-server/src/startup/listener_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include "common/core/env.h"
#include "common/core/path.h"

namespace nolt_server::startup {
namespace {

using nolt::Error;
using nolt::Result;

constexpr const char* kMode = "NOLT_SERVER_MODE";
constexpr size_t kUnixPathLimit = 108;  // sun_path, including the terminating zero

// Unset and blank are absent; a present value is raw, untrimmed.
Result<std::optional<std::string>> var(const char* name) { return nolt::env::env_string_opt(name); }

// An empty string fails as well, so the number parsers below can't take missing digits for zero.
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<uint16_t> parse_port(std::string_view s) {
  unsigned value = 0;
  if (!all_digits(s)) return nolt::fail("invalid socket address syntax");
  for (char c : s) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so long input can't wrap the unsigned value: "70000" fails at its
    // fifth digit. Leading zeros are accepted, and "0080" gives 80.
    if (value > 65535) return nolt::fail("invalid socket address syntax");
  }
  return static_cast<uint16_t>(value);
}

Result<SocketAddress> address_var(const char* name, std::string_view raw) {
  auto addr = parse_socket_address(raw);
  if (!addr) {
    // The parser doesn't know where its text came from, so the variable name and the raw value are
    // added here.
    return std::unexpected(std::move(addr).error().context(
        "{} must be an IP socket address; got {}", name, nolt::env::quoted(raw)));
  }
  return *addr;
}

Result<std::string> required(const char* name) {
  auto v = NOLT_TRY(var(name));
  if (!v) return nolt::fail("{} is required in local mode", name);
  return std::move(*v);
}

Result<std::string> required_path(const char* name) {
  std::string v = NOLT_TRY(required(name));
  if (!v.starts_with('/')) return nolt::fail("{} must be an absolute path", name);
  if (!nolt::path::names_entry(v)) return nolt::fail("{} must name a socket or file", name);
  return v;
}

Result<SocketAddress> required_address(const char* name) {
  std::string v = NOLT_TRY(required(name));
  return address_var(name, v);
}

Result<void> check_local_tcp(const char* name, const SocketAddress& addr) {
  if (!addr.address().is_v4() || addr.address().to_v4() != boost::asio::ip::address_v4::loopback()) {
    return nolt::fail("{} must bind 127.0.0.1 in local mode", name);
  }
  // This also refuses port 0, with which the system would choose the port.
  if (addr.port() < 1024) return nolt::fail("{} must name a fixed, non-system port in local mode", name);
  return {};
}

Result<int> parse_i32(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  // One leading sign is allowed: "+7" gives 7, while "+" alone and "+-7" fail the digit check
  // below.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (s.empty()) return nolt::fail("cannot parse integer from empty string");
  if (!all_digits(digits)) return nolt::fail("invalid digit found in string");
  int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Stops long input before the 64-bit value can overflow. 2147483648 itself doesn't stop the
    // loop, because with a minus sign it is INT32_MIN; without one the range check below refuses
    // it.
    if (value > (int64_t{1} << 31)) break;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return nolt::fail("number too large to fit in target type");
  if (value < INT32_MIN) return nolt::fail("number too small to fit in target type");
  return static_cast<int>(value);
}

Result<std::optional<int>> optional_fd(const char* name) {
  auto v = NOLT_TRY(var(name));
  if (!v) return std::optional<int>();
  auto fd = parse_i32(*v);
  if (!fd) {
    return std::unexpected(std::move(fd).error().context("{} must be a file descriptor; got {}",
                                                         name, nolt::env::quoted(*v)));
  }
  // The lowest descriptor accepted is 3; negative numbers parse but fail here too.
  if (*fd <= 2) return nolt::fail("{} must not use a standard descriptor", name);
  return std::optional<int>(*fd);
}

Result<ListenerSettings> read_hosted() {
  // A local variable that is present stops a hosted start instead of being ignored, whatever its
  // value.
  for (const char* name :
       {"LOCAL_GRPC_SOCKET", "LOCAL_CDN_UPLOAD_SOCKET", "LOCAL_AUTH_SECRET_PATH",
        "LOCAL_SERVER_LIFECYCLE_SECRET_PATH", "CLICKHOUSE_SERVER_CERT_PATH",
        "DASHBOARD_LISTEN_ADDR", "DASHBOARD_LISTENER_FD", "CDN_LISTENER_FD", "METRICS_LISTENER_FD"}) {
    if (NOLT_TRY(var(name))) return nolt::fail("{} requires {}=local", name, kMode);
  }
  // Defaults go through the same parser as configured values.
  auto address_or = [](const char* name, std::string_view dflt) -> Result<SocketAddress> {
    auto v = NOLT_TRY(var(name));
    return address_var(name, v ? std::string_view(*v) : dflt);
  };
  HostedListenerSettings s;
  s.grpc_addr = NOLT_TRY(address_or("LISTEN_ADDR", "0.0.0.0:50051"));
  s.cdn_addr = NOLT_TRY(address_or("CDN_LISTEN_ADDR", "0.0.0.0:8080"));
  s.metrics_addr = NOLT_TRY(address_or("METRICS_LISTEN_ADDR", "0.0.0.0:9090"));
  return s;
}

Result<ListenerSettings> read_local() {
  // CDN_LISTEN_ADDR is missing from these refusals because both modes use it.
  if (NOLT_TRY(var("LISTEN_ADDR"))) {
    return nolt::fail("{} is not used in local mode; configure {}", "LISTEN_ADDR",
                      "LOCAL_GRPC_SOCKET");
  }
  for (const char* name : {"METRICS_LISTEN_ADDR", "METRICS_LISTENER_FD"}) {
    if (NOLT_TRY(var(name))) return nolt::fail("{} is not used in local mode", name);
  }
  LocalListenerSettings s;
  s.grpc_socket = NOLT_TRY(required_path("LOCAL_GRPC_SOCKET"));
  s.cdn_upload_socket = NOLT_TRY(required_path("LOCAL_CDN_UPLOAD_SOCKET"));
  if (nolt::path::same_path(s.grpc_socket, s.cdn_upload_socket)) {
    return nolt::fail("local Unix socket paths must be distinct");
  }
  for (const std::string& p : {s.grpc_socket, s.cdn_upload_socket}) {
    // The limit counts the terminating zero, so the longest path that passes has 107 bytes.
    if (p.size() >= kUnixPathLimit) return nolt::fail("Unix socket path exceeds the platform limit: {}", p);
  }
  s.dashboard_addr = NOLT_TRY(required_address("DASHBOARD_LISTEN_ADDR"));
  s.cdn_addr = NOLT_TRY(required_address("CDN_LISTEN_ADDR"));
  NOLT_TRY(check_local_tcp("DASHBOARD_LISTEN_ADDR", s.dashboard_addr));
  NOLT_TRY(check_local_tcp("CDN_LISTEN_ADDR", s.cdn_addr));
  if (s.dashboard_addr == s.cdn_addr) return nolt::fail("local TCP listener addresses must be distinct");
  s.cdn_fd = NOLT_TRY(optional_fd("CDN_LISTENER_FD"));
  s.dashboard_fd = NOLT_TRY(optional_fd("DASHBOARD_LISTENER_FD"));
  s.auth_secret_path = NOLT_TRY(required_path("LOCAL_AUTH_SECRET_PATH"));
  s.lifecycle_secret_path = NOLT_TRY(required_path("LOCAL_SERVER_LIFECYCLE_SECRET_PATH"));
  s.clickhouse_url = NOLT_TRY(required("CLICKHOUSE_URL"));
  s.clickhouse_user = NOLT_TRY(required("CLICKHOUSE_USER"));
  s.clickhouse_password = NOLT_TRY(required("CLICKHOUSE_PASSWORD"));
  s.clickhouse_cert_path = NOLT_TRY(required_path("CLICKHOUSE_SERVER_CERT_PATH"));
  return s;
}

}  // namespace

Result<SocketAddress> parse_socket_address(std::string_view text) {
  namespace ip = boost::asio::ip;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    // The size test covers text that ends at the bracket, such as "[::1]", and keeps the index
    // after it in range.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return nolt::fail("invalid socket address syntax");
    }
    std::string host(text.substr(1, close - 1));
    uint32_t scope = 0;
    // The scope is cut off before inet_pton, which takes no zone suffix: "[fe80::1%2]:80" leaves
    // host "fe80::1" and scope 2.
    if (size_t pct = host.find('%'); pct != std::string::npos) {
      std::string_view s = std::string_view(host).substr(pct + 1);
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), scope);
      // Interface names such as "%eth0" and an empty scope fail the digit check; a number beyond
      // 32 bits shows up in ec.
      if (!all_digits(s) || ec != std::errc() || end != s.data() + s.size()) {
        return nolt::fail("invalid socket address syntax");
      }
      host.resize(pct);
    }
    in6_addr a6;
    if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return nolt::fail("invalid socket address syntax");
    uint16_t port = NOLT_TRY(parse_port(text.substr(close + 2)));
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &a6, bytes.size());
    return SocketAddress(ip::address_v6(bytes, scope), port);
  }
  // IPv6 without brackets is refused: "::1:80" splits at its last colon, and "::1" then fails as
  // an IPv4 address.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return nolt::fail("invalid socket address syntax");
  std::string host(text.substr(0, colon));
  in_addr a4;
  if (::inet_pton(AF_INET, host.c_str(), &a4) != 1) return nolt::fail("invalid socket address syntax");
  uint16_t port = NOLT_TRY(parse_port(text.substr(colon + 1)));
  // s_addr is in network byte order, while address_v4 takes an integer in host order.
  return SocketAddress(ip::address_v4(ntohl(a4.s_addr)), port);
}

std::string format_socket_address(const SocketAddress& addr) {
  const auto& a = addr.address();
  if (a.is_v4()) return fmt::format("{}:{}", a.to_v4().to_string(), addr.port());
  auto v6 = a.to_v6();
  char buf[INET6_ADDRSTRLEN];
  auto bytes = v6.to_bytes();
  ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  // inet_ntop writes no scope, so it is added inside the brackets, where parse_socket_address
  // looks for it.
  if (v6.scope_id() != 0) return fmt::format("[{}%{}]:{}", buf, v6.scope_id(), addr.port());
  return fmt::format("[{}]:{}", buf, addr.port());
}

Result<ListenerSettings> read_listener_settings() {
  auto mode = NOLT_TRY(var(kMode));
  // An unset or blank mode means hosted. The match is exact, so "Local" is an error.
  if (!mode || *mode == "hosted") return read_hosted();
  if (*mode == "local") return read_local();
  return nolt::fail("{} must be hosted or local; got {}", kMode, nolt::env::quoted(*mode));
}

}  // namespace nolt_server::startup
