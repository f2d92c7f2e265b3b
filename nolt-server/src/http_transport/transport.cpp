/*
 * Creates the listening sockets: TCP ones bound here or inherited as an open descriptor, and Unix
 * ones at a private path. Both kinds are prepared as raw descriptors whose owner closes them on an
 * early return, and a last step makes them non-blocking and hands them to an Asio acceptor. A Unix
 * socket also gets a guard that remembers which file was created and removes it when the listener
 * goes away.
 */
#include "nolt-server/src/http_transport/transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/core/log.h"
#include "common/core/os_error.h"
#include "common/core/path.h"
#include "common/core/unique_fd.h"

namespace nolt_server::http_transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nolt::Error;
using nolt::Result;
using nolt::last_os_error;
using nolt::UniqueFd;

// Connections that may wait to be accepted; the kernel can cap this at its own maximum.
constexpr int kTcpBacklog = 128;
constexpr int kUnixBacklog = 1024;

// Non-blocking mode and registration with the runtime; the acceptor takes the descriptor over.
template <typename Protocol>
Result<typename Protocol::acceptor> adopt(const asio::any_io_executor& ex, UniqueFd& fd,
                                          const Protocol& protocol) {
  // The current flags are read first so that setting O_NONBLOCK keeps the others.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(last_os_error());
  }
  boost::system::error_code ec;
  typename Protocol::acceptor acceptor(ex);
  acceptor.assign(protocol, fd.get(), ec);
  if (ec) return std::unexpected(nolt::os_error(ec.value()));
  // Released only after assign() succeeded: earlier, a failure would leak the descriptor; without
  // it, two owners would close it.
  fd.release();
  return acceptor;
}

Result<UniqueFd> bind_tcp_socket(const startup::SocketAddress& address) {
  UniqueFd fd(::socket(address.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(last_os_error());
  // Lets a restarted server bind while connections of its predecessor are still in TIME_WAIT. It
  // has to be set before bind.
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
      ::bind(fd.get(), address.data(), static_cast<socklen_t>(address.size())) < 0 ||
      ::listen(fd.get(), kTcpBacklog) < 0) {
    // The chain stops at the first failing call, and its errno is taken before `fd` is closed on
    // return.
    return std::unexpected(last_os_error());
  }
  return fd;
}

}  // namespace

Result<tcp::acceptor> bind_tcp_listener(const asio::any_io_executor& ex,
                                        const startup::SocketAddress& address) {
  auto fd = NOLT_TRY(bind_tcp_socket(address));
  return adopt(ex, fd, address.protocol());
}

namespace {

// Only the socket steps carry the listener's context; registering with the runtime fails with
// the system's error alone.
Result<tcp::acceptor> bind_tcp(const asio::any_io_executor& ex, std::string_view name,
                               const startup::SocketAddress& address) {
  auto fd = bind_tcp_socket(address);
  if (!fd) {
    return std::unexpected(std::move(fd).error().context("bind {} listener at {}", name, address));
  }
  return adopt(ex, *fd, address.protocol());
}

// Same family, address and port; for IPv6 also flow information and scope.
bool same_socket_address(const sockaddr_storage& a, const startup::SocketAddress& b) {
  const sockaddr* sb = b.data();
  if (a.ss_family != sb->sa_family) return false;
  if (a.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    auto& y = *reinterpret_cast<const sockaddr_in*>(sb);
    // Both sides are in network byte order and need no conversion. The match is exact: a wildcard
    // address does not equal a specific one on the same port.
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    auto& y = *reinterpret_cast<const sockaddr_in6*>(sb);
    return x.sin6_port == y.sin6_port && x.sin6_flowinfo == y.sin6_flowinfo &&
           x.sin6_scope_id == y.sin6_scope_id &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

std::string describe_local_address(const sockaddr_storage& a, socklen_t len) {
  if (a.ss_family == AF_INET || a.ss_family == AF_INET6) {
    startup::SocketAddress ep;
    std::memcpy(ep.data(), &a, len);
    return startup::format_socket_address(ep);
  }
  if (a.ss_family == AF_UNIX) {
    auto& un = reinterpret_cast<const sockaddr_un&>(a);
    // A path may fill sun_path without a terminator, so the search is bounded. An unnamed socket
    // prints as "unix:" alone.
    return fmt::format("unix:{}", std::string_view(un.sun_path, ::strnlen(un.sun_path, sizeof un.sun_path)));
  }
  return fmt::format("an address of family {}", a.ss_family);
}

Result<tcp::acceptor> adopt_inherited(const asio::any_io_executor& ex, std::string_view name,
                                      const startup::SocketAddress& address, int raw_fd) {
  // Checked before ownership is taken, so a number that is not open is never closed. From the next
  // step on, a failure closes the inherited descriptor.
  if (::fcntl(raw_fd, F_GETFD) < 0) {
    return nolt::fail("inherited {} listener descriptor {} is not open", name, raw_fd);
  }
  UniqueFd fd(raw_fd);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) < 0) {
    return std::unexpected(last_os_error().context("inspect inherited listener"));
  }
  if (!same_socket_address(local, address)) {
    return nolt::fail("inherited {} listener is {}, expected {}", name,
                      describe_local_address(local, len), address);
  }
  // A bound datagram socket or a stream socket that never listened would pass the address
  // check and then fail every accept.
  int type = 0;
  int listening = 0;
  socklen_t optlen = sizeof type;
  bool stream = ::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &optlen) == 0 && type == SOCK_STREAM;
  // getsockopt writes the length back, so it is set again for the second query.
  optlen = sizeof listening;
  if (!stream || ::getsockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 ||
      listening == 0) {
    return nolt::fail("inherited {} listener descriptor {} is not a listening stream socket", name,
                      raw_fd);
  }
  return adopt(ex, fd, address.protocol());
}

Result<void> check_socket_parent(const std::string& parent) {
  // lstat does not follow a link in the last component, so a symlink to a directory fails the
  // directory test.
  struct stat st;
  if (::lstat(parent.c_str(), &st) < 0) {
    return std::unexpected(last_os_error().context("inspect Unix socket parent {}", parent));
  }
  if (!S_ISDIR(st.st_mode)) return nolt::fail("Unix socket parent is not a real directory: {}", parent);
  if (st.st_uid != ::geteuid()) {
    return nolt::fail("Unix socket parent is not owned by the current user: {}", parent);
  }
  // Mode 0700 passes; 0750 leaves 050 under the mask and is refused.
  if ((st.st_mode & 077) != 0) {
    return nolt::fail("Unix socket parent grants group or other access: {}", parent);
  }
  char resolved[PATH_MAX];
  // Catches links in the earlier components, which lstat follows without a sign.
  if (::realpath(parent.c_str(), resolved) == nullptr) return std::unexpected(last_os_error());
  if (!nolt::path::same_path(resolved, parent)) {
    return nolt::fail("Unix socket parent resolves through a symlink: {}", parent);
  }
  return {};
}

}  // namespace

Result<tcp::acceptor> open_tcp_listener(const asio::any_io_executor& ex, std::string_view name,
                                        const startup::SocketAddress& address,
                                        std::optional<int> inherited_fd) {
  // With an inherited descriptor nothing is bound; `address` is then what the descriptor must
  // already have.
  if (inherited_fd) return adopt_inherited(ex, name, address, *inherited_fd);
  return bind_tcp(ex, name, address);
}

// Emptying the source's path leaves one guard responsible for the file.
UnixSocketGuard::UnixSocketGuard(UnixSocketGuard&& other) noexcept
    : path_(std::exchange(other.path_, {})), dev_(other.dev_), ino_(other.ino_) {}

UnixSocketGuard::~UnixSocketGuard() {
  if (path_.empty()) return;
  struct stat st;
  // Device and inode must still match: if another process has put its own socket at the path, that
  // file stays.
  if (::lstat(path_.c_str(), &st) < 0 || !S_ISSOCK(st.st_mode) || st.st_dev != dev_ ||
      st.st_ino != ino_) {
    return;
  }
  if (::unlink(path_.c_str()) < 0) {
    NOLT_LOG(warn, "nolt_server::transport", "failed to remove Unix socket after listener stopped",
             {"path", path_}, {"error", last_os_error().to_string()});
  }
}

Result<UnixListener> bind_private_unix_socket(const asio::any_io_executor& ex,
                                              const std::string& path) {
  // The memcpy into sun_path below relies on this bound.
  if (path.size() > kMaxUnixSocketPath) {
    return nolt::fail("Unix socket path exceeds the platform limit: {}", path);
  }
  auto parent = nolt::path::parent(path);
  if (!parent) return nolt::fail("Unix socket path has no parent");
  NOLT_TRY(check_socket_parent(*parent));

  struct stat st;
  // Only ENOENT lets the call go on. A leftover socket file is refused too, not replaced, and so
  // is a path that cannot be inspected.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    return nolt::fail("refusing existing Unix socket path {}", path);
  }

  // Reads errno when called, so it must directly follow the failing call.
  auto bind_error = [&] {
    return std::unexpected(last_os_error().context("bind Unix socket {}", path));
  };
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return bind_error();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // This creates the file. Until the guard exists, each failing step has to unlink it by hand.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    return bind_error();
  }
  if (::listen(fd.get(), kUnixBacklog) < 0) {
    // Saved first, because unlink may overwrite errno.
    Error e = last_os_error().context("bind Unix socket {}", path);
    ::unlink(path.c_str());
    return std::unexpected(std::move(e));
  }
  if (::lstat(path.c_str(), &st) < 0) {
    Error e = last_os_error();
    ::unlink(path.c_str());  // the file this call made must not stay behind without its guard
    return std::unexpected(std::move(e));
  }
  // From here a return with an error removes the file through the guard.
  UnixSocketGuard guard(path, st.st_dev, st.st_ino);
  // bind creates the file with a mode that depends on the umask. Until this narrows it to the
  // owner, the parent's mode, checked above, keeps other users out.
  if (::chmod(path.c_str(), 0600) < 0) {
    return std::unexpected(last_os_error().context("restrict Unix socket {}", path));
  }
  auto acceptor = NOLT_TRY(adopt(ex, fd, asio::local::stream_protocol()));
  return UnixListener{std::move(acceptor), std::move(guard)};
}

}  // namespace nolt_server::http_transport
