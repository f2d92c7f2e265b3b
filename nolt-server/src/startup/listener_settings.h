// Listener settings of the two server modes, read from the environment in one pass.
//
// read_listener_settings() decides the mode from NOLT_SERVER_MODE, reads every listener variable
// of that mode, refuses the variables of the other mode and cross-checks the values. The first
// failing check wins; nothing is opened or read. Paths are kept exactly as written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "common/core/error.h"

namespace nolt_server::startup {

using SocketAddress = boost::asio::ip::tcp::endpoint;

enum class ServerMode { hosted, local };

struct HostedListenerSettings {
  SocketAddress grpc_addr;     // LISTEN_ADDR
  SocketAddress cdn_addr;      // CDN_LISTEN_ADDR
  SocketAddress metrics_addr;  // METRICS_LISTEN_ADDR
};

struct LocalListenerSettings {
  std::string grpc_socket;        // LOCAL_GRPC_SOCKET
  std::string cdn_upload_socket;  // LOCAL_CDN_UPLOAD_SOCKET
  SocketAddress dashboard_addr;   // DASHBOARD_LISTEN_ADDR
  std::optional<int> dashboard_fd;
  SocketAddress cdn_addr;  // CDN_LISTEN_ADDR
  std::optional<int> cdn_fd;
  std::string auth_secret_path;       // LOCAL_AUTH_SECRET_PATH
  std::string lifecycle_secret_path;  // LOCAL_SERVER_LIFECYCLE_SECRET_PATH
  std::string clickhouse_url;
  std::string clickhouse_user;
  std::string clickhouse_password;
  std::string clickhouse_cert_path;  // CLICKHOUSE_SERVER_CERT_PATH
};

using ListenerSettings = std::variant<HostedListenerSettings, LocalListenerSettings>;

inline ServerMode mode_of(const ListenerSettings& s) {
  return std::holds_alternative<LocalListenerSettings>(s) ? ServerMode::local : ServerMode::hosted;
}

nolt::Result<ListenerSettings> read_listener_settings();

// An IPv4 address and a port, or a bracketed IPv6 address (optionally with a numeric scope) and a
// port. No host names.
nolt::Result<SocketAddress> parse_socket_address(std::string_view text);

// "127.0.0.1:8080", "[::1]:8080", "[fe80::1%2]:80".
std::string format_socket_address(const SocketAddress& addr);

}  // namespace nolt_server::startup

template <>
struct fmt::formatter<nolt_server::startup::SocketAddress> : fmt::formatter<std::string_view> {
  auto format(const nolt_server::startup::SocketAddress& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(nolt_server::startup::format_socket_address(a),
                                                    ctx);
  }
};
