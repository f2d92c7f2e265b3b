// The local listening sockets: loopback TCP listeners (bound here, or inherited from the
// supervisor as open descriptors) and Unix sockets in a private directory, whose socket file a
// UnixSocketGuard removes when the listener goes away.
//
// An inherited descriptor is adopted as it is (no bind, no listen, options untouched) once it is
// an open, listening stream socket bound to exactly the configured address; from the moment it
// is known to be open it belongs to the server, which closes it on every failure.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/core/error.h"
#include "nolt-server/src/startup/listener_settings.h"

namespace nolt_server::http_transport {

// A Unix socket path holds at most this many bytes (sun_path with its terminating zero is 108).
inline constexpr size_t kMaxUnixSocketPath = 107;

// A fresh TCP listener: address reuse on, backlog 128. A failure is the system's error alone.
nolt::Result<boost::asio::ip::tcp::acceptor> bind_tcp_listener(
    const boost::asio::any_io_executor& ex, const startup::SocketAddress& address);

nolt::Result<boost::asio::ip::tcp::acceptor> open_tcp_listener(
    const boost::asio::any_io_executor& ex, std::string_view name,
    const startup::SocketAddress& address, std::optional<int> inherited_fd);

// Removes the socket file when dropped, if the path still holds the socket it was made for
// (same device and inode); a replacement is left alone.
class UnixSocketGuard {
 public:
  UnixSocketGuard(std::string path, dev_t dev, ino_t ino)
      : path_(std::move(path)), dev_(dev), ino_(ino) {}
  UnixSocketGuard(UnixSocketGuard&& other) noexcept;
  UnixSocketGuard& operator=(UnixSocketGuard&&) = delete;
  UnixSocketGuard(const UnixSocketGuard&) = delete;
  ~UnixSocketGuard();

  const std::string& path() const { return path_; }

 private:
  std::string path_;  // empty once moved from
  dev_t dev_;
  ino_t ino_;
};

struct UnixListener {
  boost::asio::local::stream_protocol::acceptor acceptor;
  UnixSocketGuard guard;  // declared last: the file goes before the socket closes
};

// Binds a fresh socket at `path`, whose parent must be a real directory owned by the effective
// user with no group or other access and no symbolic link on the way; an existing entry at the
// path is refused, never removed. The socket file gets mode 0600.
nolt::Result<UnixListener> bind_private_unix_socket(const boost::asio::any_io_executor& ex,
                                                    const std::string& path);

}  // namespace nolt_server::http_transport
