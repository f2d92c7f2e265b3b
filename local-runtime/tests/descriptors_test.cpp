// Descriptors the local runtime opens are close-on-exec, so that no program it starts (the
// browser opener, the components) keeps a lock or a connection alive.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

#include "common/async/runtime.h"
#include "local-runtime/src/clients.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

TEST(Descriptors, ServerConnectionsAreCloseOnExec) {
  test::TempDir dir;
  const std::string path = dir / "grpc.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  auto rt = nolt::async::Runtime::start();
  ASSERT_TRUE(rt);
  auto conn = (*rt)->block_on(connect_native_grpc_channel((*rt)->executor(), path));
  ASSERT_TRUE(conn) << conn.error().to_string();
  size_t sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (fd <= 2 || !target.starts_with("socket:")) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd << " " << target;
  }
  EXPECT_GE(sockets, 2u);  // the listener and the connection
  ::close(listener);
}

}  // namespace
}  // namespace nolt_local
