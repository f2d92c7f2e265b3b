/*
 * Checks how listening sockets are obtained: a TCP listener is bound fresh or taken over from an
 * inherited descriptor, and a Unix socket is bound in a private directory. The tests create real
 * sockets, pipes and files, then look at the returned listener or compare the exact error text. An
 * open descriptor handed to open_tcp_listener belongs to it even when it is refused, so the
 * refusal cases check that it was closed. The Unix socket tests each use their own temporary
 * directory, and inner scopes end a listener's life so that its effect on the file can be seen.
 */
#include "nolt-server/src/http_transport/transport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/core/log.h"
#include "common/testing/temp_dir.h"

namespace nolt_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nolt::testing::TempDir;

// Port 0 lets the kernel choose a free port, which the caller then reads back from the acceptor.
startup::SocketAddress loopback(uint16_t port) {
  return startup::SocketAddress(asio::ip::address_v4::loopback(), port);
}

// A raw listening TCP socket on 127.0.0.1 with an ephemeral port, as a supervisor would make it.
int raw_listener(uint16_t* port, bool listen = true, int type = SOCK_STREAM) {
  // A datagram socket needs listen = false, because listen() fails on it. The caller owns the
  // returned descriptor.
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  // The zeroed address leaves the port at 0, so bind picks one, and getsockname below reads the
  // chosen port back.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (listen) {
    EXPECT_EQ(::listen(fd, 5), 0);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Moves fd onto `target` (200 and 201 are the numbers the supervisor uses).
int move_fd(int fd, int target) {
  // fd must not already be target: dup2 would then do nothing and the close below would close the
  // only descriptor. Closing the old number matters too, as the socket would otherwise stay open
  // after target is closed.
  EXPECT_EQ(::dup2(fd, target), target);
  ::close(fd);
  return target;
}

// F_GETFD changes nothing and fails on a number that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

class TransportTest : public ::testing::Test {
 protected:
  // Declared in the fixture, so it outlives the sockets and acceptors the tests hold as locals. It
  // is not run, since the tests use blocking calls.
  asio::io_context io;
};

TEST_F(TransportTest, BindsFreshListenerAndReportsAddressInUse) {
  auto first = http_transport::open_tcp_listener(io.get_executor(), "local dashboard", loopback(0),
                                                 std::nullopt);
  ASSERT_TRUE(first) << first.error().to_string();
  uint16_t port = first->local_endpoint().port();

  // The first acceptor is still alive and holds the port, so this bind must fail.
  auto second = http_transport::open_tcp_listener(io.get_executor(), "local dashboard",
                                                  loopback(port), std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), fmt::format("bind local dashboard listener at 127.0.0.1:{}", port));
  // Two links: the message about the bind, and the system's reason beneath it.
  EXPECT_EQ(second.error().chain().size(), 2u);
  EXPECT_NE(second.error().root_cause().find("Address already in use"), std::string::npos);
}

TEST_F(TransportTest, AdoptsInheritedListenerOnDescriptor200) {
  uint16_t port;
  int fd = move_fd(raw_listener(&port), 200);
  auto acceptor =
      http_transport::open_tcp_listener(io.get_executor(), "local dashboard", loopback(port), fd);
  ASSERT_TRUE(acceptor) << acceptor.error().to_string();
  // The acceptor works on the given descriptor itself, not on a duplicate.
  EXPECT_EQ(acceptor->native_handle(), 200);

  tcp::socket client(io);
  // The kernel completes the connection through the listen backlog, so connecting before accepting
  // does not block this single thread.
  client.connect(loopback(port));
  tcp::socket served = acceptor->accept();
  EXPECT_EQ(served.remote_endpoint(), client.local_endpoint());
}

TEST_F(TransportTest, RefusesInheritedDescriptors) {
  struct Case {
    const char* what;
    std::function<int(uint16_t* port)> make;  // returns the descriptor; sets the bound port
    std::function<std::string(int fd, uint16_t port)> message;
    bool closed;  // the server owns the descriptor and must have closed it
  };
  const Case cases[] = {
      {"not open",
       [](uint16_t* port) {
         *port = 20001;
         ::close(201);
         // Nothing is open at this number, so there is no descriptor to close afterwards.
         return 201;
       },
       [](int, uint16_t) { return std::string("inherited local CDN listener descriptor 201 is not open"); },
       false},
      {"bound elsewhere",
       [](uint16_t* port) {
         // raw_listener stores the real port in *port first. The setting is then one higher, which
         // is why the expected message names port - 1 as the actual address.
         int fd = move_fd(raw_listener(port), 201);
         *port += 1;  // the setting names the next port
         return fd;
       },
       [](int, uint16_t port) {
         return fmt::format("inherited local CDN listener is 127.0.0.1:{}, expected 127.0.0.1:{}",
                            port - 1, port);
       },
       true},
      {"a pipe",
       [](uint16_t* port) {
         int p[2];
         EXPECT_EQ(::pipe(p), 0);
         ::close(p[1]);
         *port = 20001;
         // The read end is a valid descriptor but no socket, so asking for its address fails. Only
         // the outer message is compared.
         return move_fd(p[0], 201);
       },
       [](int, uint16_t) { return std::string("inspect inherited listener"); }, true},
      {"bound but not listening",
       [](uint16_t* port) { return move_fd(raw_listener(port, false), 201); },
       [](int fd, uint16_t) {
         return fmt::format("inherited local CDN listener descriptor {} is not a listening stream socket", fd);
       },
       true},
      {"a datagram socket",
       [](uint16_t* port) { return move_fd(raw_listener(port, false, SOCK_DGRAM), 201); },
       [](int fd, uint16_t) {
         return fmt::format("inherited local CDN listener descriptor {} is not a listening stream socket", fd);
       },
       true},
  };
  for (const Case& c : cases) {
    uint16_t port = 0;
    // make() fills in the port that both the call and the expected message use, so it has to run
    // first.
    int fd = c.make(&port);
    auto r = http_transport::open_tcp_listener(io.get_executor(), "local CDN", loopback(port), fd);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message(fd, port)) << c.what;
    if (c.closed) {
      // Checked before the next case places another descriptor on the same number.
      EXPECT_FALSE(is_open(fd)) << c.what << ": descriptor left open";
    }
  }
}

TEST_F(TransportTest, BoundUnixSocketIsPrivateAndRemovedWithItsListener) {
  TempDir dir;
  std::string path = dir / "grpc.sock";
  {
    auto l = http_transport::bind_private_unix_socket(io.get_executor(), path);
    ASSERT_TRUE(l) << l.error().to_string();
    struct stat st;
    // lstat does not follow links, so the path itself must be the socket.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    asio::local::stream_protocol::socket client(io);
    // As with TCP, the backlog lets the blocking connect finish before accept is called.
    client.connect(asio::local::stream_protocol::endpoint(path));
    auto served = l->acceptor.accept();
    EXPECT_TRUE(served.is_open());
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "socket file left behind";
}

TEST_F(TransportTest, GuardLeavesReplacementInPlace) {
  TempDir dir;
  std::string path = dir / "upload.sock";
  {
    auto l = http_transport::bind_private_unix_socket(io.get_executor(), path);
    ASSERT_TRUE(l) << l.error().to_string();
    ::unlink(path.c_str());
    // A regular file now has the listener's path when the scope ends. The listener must notice
    // that it is not its own and leave it.
    dir.write("upload.sock", "someone else's");
  }
  EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "the replacement was removed";

  // A replacement socket (another inode) stays as well.
  ::unlink(path.c_str());
  auto first = http_transport::bind_private_unix_socket(io.get_executor(), path);
  ASSERT_TRUE(first);
  ::unlink(path.c_str());
  {
    auto second = http_transport::bind_private_unix_socket(io.get_executor(), path);
    ASSERT_TRUE(second);
    // Locals are destroyed in reverse order: dropped goes first, while the second listener's file
    // is at the path, and second goes after it.
    http_transport::UnixListener dropped = std::move(*first);
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the second listener removes its own file";
}

TEST_F(TransportTest, RefusesUnsafeUnixSocketPaths) {
  TempDir dir;
  std::string open_dir = dir.mkdir("open", 0750);
  std::string real = dir.mkdir("real");
  ::symlink(real.c_str(), (dir / "link").c_str());
  dir.mkdir("real/inner");
  std::string other = dir.mkdir("other");
  const bool root = ::geteuid() == 0;
  // Root can give a directory away; anyone else finds "/" owned by another user.
  std::string foreign = root ? other : "";
  if (root) {
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  }
  std::string leftover = dir.write("left.sock", "");
  // 108 bytes in all. On Linux sun_path has 108 bytes including the terminating NUL, so this is
  // one too many.
  std::string too_long = "/" + std::string(107, 'x');

  struct Case {
    std::string path;
    std::string message;
  };
  // In link/s.sock the parent itself is the symlink. In link/inner/s.sock the parent is a real
  // directory that is only reached through one, which needs a separate check.
  const Case cases[] = {
      {too_long, "Unix socket path exceeds the platform limit: " + too_long},
      {"/", "Unix socket path has no parent"},
      {dir / "missing/s.sock", "inspect Unix socket parent " + (dir / "missing")},
      {open_dir + "/s.sock", "Unix socket parent grants group or other access: " + open_dir},
      {dir / "link/s.sock", "Unix socket parent is not a real directory: " + (dir / "link")},
      {dir / "link/inner/s.sock", "Unix socket parent resolves through a symlink: " + (dir / "link/inner")},
      {foreign + "/s.sock", "Unix socket parent is not owned by the current user: " + (root ? foreign : "/")},
      {leftover, "refusing existing Unix socket path " + leftover},
  };
  for (const Case& c : cases) {
    auto r = http_transport::bind_private_unix_socket(io.get_executor(), c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(::access(leftover.c_str(), F_OK), 0) << "a leftover is never removed";
}

TEST_F(TransportTest, StaleSocketIsRefusedAndKept) {
  TempDir dir;
  std::string path = dir / "stale.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The copy leaves out the terminating NUL; the zeroed structure supplies it.
  std::memcpy(a.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);  // the file stays, as after a killed server

  auto r = http_transport::bind_private_unix_socket(io.get_executor(), path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing existing Unix socket path " + path);
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
}

}  // namespace
}  // namespace nolt_server
