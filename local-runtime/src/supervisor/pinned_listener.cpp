/*
 * Opens a listening TCP socket on IPv4 loopback for one pinned port, and gives the same advice on
 * choosing other ports whichever step fails.
 */
#include "local-runtime/src/supervisor/pinned_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/core/os_error.h"

namespace nolt_local::supervisor {

nolt::Result<nolt::UniqueFd> bind_pinned_listener(std::string_view name, uint16_t port) {
  auto failed = [&](int err) {
    return std::unexpected(nolt::os_error(err).context(
        "bind pinned {} port {}; free it, or pick new ports with `nolt ports --dashboard <port> "
        "--cdn <port>`",
        name, port));
  };
  nolt::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed(errno);
  int one = 1;
  // Has to come before bind: without it, connections of an earlier run still in TIME_WAIT could
  // make a restart on the same port fail.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failed(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed(errno);
  if (::listen(fd.get(), 128) != 0) return failed(errno);
  return fd;
}

}  // namespace nolt_local::supervisor
