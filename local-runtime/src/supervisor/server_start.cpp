/*
 * Turns a generation's files and the stack's endpoints into a running nolt-server. start_server
 * finds the program, reads both listeners' addresses back from the kernel and passes them on in
 * the environment with the fixed descriptor numbers, so that the text and the inherited sockets
 * agree. The child is then polled until it answers, exits or runs out of time, and its socket
 * files are recorded only after it answers. A failure after the spawn goes through
 * terminate_after_startup_failure; before the spawn there is no process to end, and the owned
 * descriptors close by themselves.
 */
#include "local-runtime/src/supervisor/server_start.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/core/os_error.h"
#include "local-runtime/src/clients.h"
#include "local-runtime/src/socket_addr.h"
#include "local-runtime/src/supervisor/component_log.h"

namespace nolt_local::supervisor {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nolt::Result;
using SteadyClock = std::chrono::steady_clock;

Result<std::string> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return nolt::fail("find the running executable: {}", ec.message());
  return exe.string();
}

// Links are resolved first, for a nolt started through one: /usr/local/bin/nolt pointing to
// /opt/nolt/bin/nolt yields /opt/nolt/bin/nolt-server, not a neighbour of the link.
Result<std::string> server_program_path(const std::string& executable) {
  std::error_code ec;
  fs::path canonical = fs::canonical(executable, ec);
  if (ec) return nolt::fail("resolve the running executable {}: {}", executable, ec.message());
  std::string program = (canonical.parent_path() / "nolt-server").string();
  struct stat st {};
  // stat follows links, so nolt-server may itself be a link to a regular file. Execute permission
  // is not tested here; its lack shows only at the spawn.
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return nolt::fail("bundled nolt-server is missing: {}", program);
  }
  return program;
}

Result<OwnedSocket> record_owned_socket(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symlink leading to a socket is refused by the type check
  // below, and the device and inode are those of the path's own entry.
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(nolt::last_os_error().context("inspect owned socket {}", path));
  }
  if (!S_ISSOCK(st.st_mode)) return nolt::fail("{} is not a Unix socket", path);
  if (st.st_uid != ::geteuid()) return nolt::fail("{} is owned by another account", path);
  return OwnedSocket{path, st.st_dev, st.st_ino};
}

// Asking the socket gives the real port even when it was bound with port 0. The family decides
// which view of the storage is read.
Result<std::string> listener_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return std::unexpected(nolt::last_os_error());
  }
  char text[INET6_ADDRSTRLEN] = {};
  SocketAddr addr;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    // The port is stored in network byte order: the bytes 1F 90 become 8080.
    addr = {text, false, ntohs(in.sin_port)};
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    addr = {text, true, ntohs(in6.sin6_port)};
  } else {
    return nolt::fail("listener is not a TCP socket");
  }
  return to_string(addr);
}

std::vector<std::pair<std::string, std::string>> server_environment(
    const ManagedRoots& roots, const GenerationFiles& generation, const StackEndpoints& endpoints,
    const std::string& database_url, const std::string& dashboard_addr,
    const std::string& cdn_addr) {
  // The two descriptor numbers must equal the targets start_server places in command.fds. The
  // ClickHouse password travels as a value, the auth and lifecycle secrets only as file paths.
  return {{"NOLT_SERVER_MODE", "local"},
          {"DATABASE_URL", database_url},
          {"CLICKHOUSE_URL", fmt::format("https://localhost:{}", generation.clickhouse_port)},
          {"CLICKHOUSE_USER", std::string(kClickHouseUser)},
          {"CLICKHOUSE_PASSWORD", generation.clickhouse_password},
          {"CLICKHOUSE_SERVER_CERT_PATH", generation.clickhouse_cert_path},
          {"LOCAL_GRPC_SOCKET", endpoints.grpc_socket},
          {"LOCAL_CDN_UPLOAD_SOCKET", endpoints.upload_socket},
          {"LOCAL_AUTH_SECRET_PATH", generation.auth_path},
          {"LOCAL_SERVER_LIFECYCLE_SECRET_PATH", generation.lifecycle_path},
          {"DASHBOARD_LISTEN_ADDR", dashboard_addr},
          {"DASHBOARD_LISTENER_FD", std::to_string(kDashboardListenerFd)},
          {"CDN_LISTEN_ADDR", cdn_addr},
          {"CDN_LISTENER_FD", std::to_string(kCdnListenerFd)},
          {"NOLT_CDN_ROOT", cdn_data_dir(roots)}};
}

namespace {

asio::awaitable<Result<void>> await_server_ready(ChildHandle& child, const std::string& socket,
                                                 const std::string& bearer,
                                                 const ServerStartLimits& limits) {
  const auto deadline = SteadyClock::now() + limits.ready;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // The exit check comes before the call, so that a dead server is reported with its status at
    // once rather than as a timeout.
    auto exited = NOLT_CO_TRY(child.try_wait());
    if (exited) {
      co_return nolt::fail("nolt-server exited during startup: {}", format_exit_status(*exited));
    }
    // The floor of 1 ms keeps the limit positive once the deadline has passed during the pause.
    // With the defaults, an attempt failing at 119.9 s sleeps 250 ms, gets one last try of 1 ms at
    // about 120.15 s, and then the start fails.
    auto left = std::max<SteadyClock::duration>(deadline - SteadyClock::now(),
                                                std::chrono::milliseconds(1));
    if (co_await call_list_projects(socket, bearer, left)) co_return Result<void>{};
    if (SteadyClock::now() >= deadline) co_return nolt::fail("nolt-server did not become ready");
    timer.expires_after(limits.poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

Result<std::vector<OwnedSocket>> record_server_sockets(const StackEndpoints& endpoints) {
  std::vector<OwnedSocket> sockets;
  for (const auto* path : {&endpoints.grpc_socket, &endpoints.upload_socket}) {
    sockets.push_back(NOLT_TRY(record_owned_socket(*path)));
  }
  return sockets;
}

}  // namespace

// The reference parameters are used after suspensions, so their objects must outlive the
// coroutine; the URL, the listeners and the limits are held by value.
asio::awaitable<Result<StartedServer>> start_server(
    ComponentProcesses& processes, RuntimeContext& context, const GenerationFiles& generation,
    const StackEndpoints& endpoints, std::string database_url, nolt::UniqueFd dashboard,
    nolt::UniqueFd cdn, ServerStartLimits limits) {
  auto program = NOLT_CO_TRY(server_program_path(endpoints.executable));
  auto dashboard_addr = NOLT_CO_TRY(listener_address(dashboard.get()));
  auto cdn_addr = NOLT_CO_TRY(listener_address(cdn.get()));
  auto log = NOLT_CO_TRY(create_component_log_pipe(join_path(context.roots.state, "server.log")));
  nolt::UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!in) co_return std::unexpected(nolt::last_os_error());

  Command command;
  command.program = program;
  command.env = environment_with(server_environment(context.roots, generation, endpoints,
                                                    database_url, dashboard_addr, cdn_addr));
  command.fds = {{in.get(), 0},
                 {log.stdout_fd.get(), 1},
                 {log.stderr_fd.get(), 2},
                 {dashboard.get(), kDashboardListenerFd},
                 {cdn.get(), kCdnListenerFd}};
  auto started =
      co_await processes.spawn_recorded_child(context, std::move(command), "nolt-server");
  // The child has its own duplicates by now. A write end left open here would keep the log pipe
  // from reaching end of file when the server exits, so these are closed before the long readiness
  // wait, whether or not the spawn succeeded.
  log.stdout_fd.reset();
  log.stderr_fd.reset();
  dashboard.reset();
  cdn.reset();
  if (!started) co_return std::unexpected(std::move(started).error());

  auto ready = co_await await_server_ready(started->child, endpoints.grpc_socket,
                                           generation.server_bearer, limits);
  // This first value never reaches the caller: one of the next two lines replaces it. A ready
  // server whose upload socket is missing or foreign therefore fails the start just as an unready
  // one does.
  Result<std::vector<OwnedSocket>> sockets = std::unexpected(nolt::Error("not ready"));
  if (ready) sockets = record_server_sockets(endpoints);
  if (!ready) sockets = std::unexpected(std::move(ready).error());
  if (!sockets) {
    co_return std::unexpected(
        co_await processes.terminate_after_startup_failure(*started, std::move(sockets).error()));
  }
  co_return StartedServer{std::move(*started), std::move(*sockets)};
}

}  // namespace nolt_local::supervisor
