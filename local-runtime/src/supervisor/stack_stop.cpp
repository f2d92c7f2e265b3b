/*
 * Stops the components in the reverse of their start order, so that the server is asked to go
 * before the databases it uses. The three stops share one path: check_component_alive decides
 * whether a shutdown request is needed, wait_component_stopped then demands that the leader has
 * exited and its process group is empty, and last come the traces on disk or on the network. Those
 * last checks also run for a component that was already gone. An unsuccessful exit status is only
 * warned about, whereas a surviving group member or a leftover trace is an error.
 */
#include "local-runtime/src/supervisor/stack_stop.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/core/os_error.h"
#include "local-runtime/src/clients.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/private_files.h"

namespace nolt_local::supervisor {

namespace asio = boost::asio;
using nolt::Result;

namespace {

void warn(const std::string& line) {
  write_warning(line);
}

// A dangling symlink counts as present, and any lstat failure counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Signal 0 only probes. Only ESRCH proves the group empty; EPERM means that a member exists which
// may not be signalled. The id must be above 1, as kill gives 0 and -1 wider meanings.
bool group_gone(pid_t group) {
  return ::kill(-group, 0) == -1 && errno == ESRCH;
}

nolt::Error live_member(const StartedComponent& c) {
  return nolt::Error::format("{} process group {} still has a live member", c.name,
                             c.process_group);
}

// "/run/a/grpc.sock" gives "/run/a", "/x" gives "/" and "x" gives ".".
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

nolt::http::Request clickhouse_request(const ClickHouseClient& client) {
  nolt::http::Request request;
  request.url = fmt::format("https://localhost:{}/", client.port);
  request.limits.connect = client.limits.connect;
  request.limits.total = client.limits.request;
  return request;
}

}  // namespace

Result<Liveness> check_component_alive(StartedComponent& component) {
  auto exited = NOLT_TRY(component.child.try_wait());
  if (!exited) return Liveness::alive;
  // A leader that exited while others of its group live on is an error, not gone: those processes
  // could still be using the component's files.
  if (!group_gone(component.process_group)) return std::unexpected(live_member(component));
  if (!exited->success()) {
    warn(fmt::format("{} had already exited with {}", component.name, format_exit_status(*exited)));
  }
  return Liveness::gone;
}

asio::awaitable<Result<void>> wait_component_stopped(StartedComponent& component,
                                                     std::chrono::milliseconds limit) {
  // The limit covers the leader's exit alone; the group is then checked once, without a further
  // wait. A limit of 1500 ms is reported as 1.5s.
  NOLT_CO_LET(waited, component.child.wait_for(limit));
  if (!waited) {
    co_return nolt::fail("{} did not stop within {}s", component.name,
                         std::chrono::duration<double>(limit).count());
  }
  if (!group_gone(component.process_group)) co_return std::unexpected(live_member(component));
  if (!waited->success()) {
    warn(fmt::format("{} exited with {} after its shutdown request", component.name,
                     format_exit_status(*waited)));
  }
  co_return Result<void>{};
}

Result<void> remove_owned_socket(const OwnedSocket& socket) {
  struct stat st {};
  if (::lstat(socket.path.c_str(), &st) != 0) {
    // A socket the server removed itself is fine, and so is one that vanishes between the check
    // and the unlink.
    if (errno == ENOENT) return {};
    return std::unexpected(nolt::last_os_error().context("inspect stopped socket {}", socket.path));
  }
  // A restarted server could have put a new socket at the same path; its inode would differ, and
  // it is left in place.
  if (!S_ISSOCK(st.st_mode) || st.st_dev != socket.device || st.st_ino != socket.inode) {
    return nolt::fail("owned socket changed before cleanup: {}", socket.path);
  }
  if (::unlink(socket.path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(nolt::last_os_error().context("remove stopped socket {}", socket.path));
  }
  return sync_directory(parent_of(socket.path));
}

asio::awaitable<Result<void>> stop_server(StartedComponent& server,
                                          const std::vector<OwnedSocket>& sockets,
                                          const GenerationFiles& generation,
                                          const StackEndpoints& endpoints,
                                          const StackLimits& limits) {
  auto alive = NOLT_CO_TRY(check_component_alive(server));
  if (alive == Liveness::alive) {
    auto asked = co_await call_shutdown_local(endpoints.grpc_socket, generation.lifecycle_bearer,
                                              limits.shutdown_request);
    // A failed request does not end the stop: the wait still runs, and SIGTERM follows if it
    // brings no exit.
    if (!asked) warn(fmt::format("nolt-server shutdown request failed: {}", asked.error()));
    auto waited = co_await server.child.wait_for(limits.stop_wait);
    if (!waited || !*waited) {
      warn("nolt-server did not stop after its shutdown request; sending SIGTERM");
      // The negative id signals the whole group, and ESRCH means it has emptied in the meantime.
      // There is no step beyond SIGTERM. With the defaults the request and the two waits may take
      // 20 s each, about 60 s in all.
      if (::kill(-server.process_group, SIGTERM) != 0 && errno != ESRCH) {
        co_return nolt::fail("failed to send SIGTERM to nolt-server");
      }
    }
    // This runs after an orderly exit too, since the wait above does not look at the group.
    NOLT_CO_CHECK(wait_component_stopped(server, limits.stop_wait));
  }
  // The sockets go only once the server is known to have stopped; the first that cannot be removed
  // ends the loop.
  for (const auto& socket : sockets) {
    NOLT_CO_TRY(remove_owned_socket(socket));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> stop_clickhouse(StartedComponent& clickhouse,
                                              const ClickHouseClient& client,
                                              const ManagedRoots& roots,
                                              const StackLimits& limits) {
  auto alive = NOLT_CO_TRY(check_component_alive(clickhouse));
  if (alive == Liveness::alive) {
    nolt::http::Request shutdown = clickhouse_request(client);
    shutdown.method = "POST";
    shutdown.headers = {{"X-ClickHouse-User", std::string(kClickHouseUser)},
                        {"X-ClickHouse-Key", client.password}};
    shutdown.body = "SYSTEM SHUTDOWN";
    // A failed send or a broken answer is passed over, because the server may drop the connection
    // as it shuts down. The wait below is what decides.
    if (auto answer = co_await client.http.send(shutdown)) {
      (void)co_await answer->read_all(1 << 16);
    }
    NOLT_CO_CHECK(wait_component_stopped(clickhouse, limits.stop_wait));
  }
  if (exists(join_path(clickhouse_data_dir(roots), "clickhouse.pid"))) {
    co_return nolt::fail("ClickHouse pidfile remains after shutdown");
  }
  nolt::http::Request probe = clickhouse_request(client);
  // An answer of any HTTP status means that something still listens on the port; a failed send is
  // the wanted result. The probe carries no credentials.
  if (co_await client.http.send(probe)) {
    co_return nolt::fail("ClickHouse endpoint remains after shutdown");
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> stop_postgresql(StartedComponent& postgresql,
                                              const RuntimeContext& context,
                                              const std::string& socket_dir,
                                              const StackLimits& limits) {
  auto alive = NOLT_CO_TRY(check_component_alive(postgresql));
  const std::string data_dir = postgresql_data_dir(context.roots);
  if (alive == Liveness::alive) {
    std::string postgres = postgres_binary_path(context.roots, context.manifest.postgresql.version);
    size_t slash = postgres.rfind('/');
    // A slash at 0 would leave an empty directory name, so it is refused along with a path that
    // has none.
    if (slash == std::string::npos || slash == 0) {
      co_return nolt::fail("PostgreSQL binary has no parent");
    }
    Command pg_ctl;
    pg_ctl.program = postgres.substr(0, slash) + "/pg_ctl";
    // Fast mode disconnects clients and rolls back their transactions instead of waiting for them
    // to leave; -w makes pg_ctl wait until the shutdown is complete.
    pg_ctl.args = {"-D", data_dir, "stop", "-m", "fast", "-w"};
    NOLT_CO_CHECK(run_checked_command(std::move(pg_ctl), "stop PostgreSQL"));
    NOLT_CO_CHECK(wait_component_stopped(postgresql, limits.stop_wait));
  }
  // PostgreSQL removes this file and its socket in an orderly shutdown, so either one left behind
  // speaks against a completed stop, even when the process is gone.
  if (exists(join_path(data_dir, "postmaster.pid"))) {
    co_return nolt::fail("PostgreSQL postmaster.pid remains after shutdown");
  }
  if (exists(join_path(socket_dir, fmt::format(".s.PGSQL.{}", kPostgresPort)))) {
    co_return nolt::fail("PostgreSQL socket remains after shutdown");
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> stop_stack(StartedStack& stack, const RuntimeContext& context,
                                         const GenerationFiles& generation,
                                         const StackEndpoints& endpoints,
                                         const StackLimits& limits) {
  std::vector<std::string> errors;
  // Errors are collected rather than returned, so that a server that will not stop does not keep
  // the databases from being stopped.
  auto note = [&](const Result<void>& r) {
    if (!r) errors.push_back(r.error().to_string());
  };
  note(co_await stop_server(stack.server, stack.server_sockets, generation, endpoints, limits));
  note(co_await stop_clickhouse(stack.clickhouse, stack.clickhouse_client, context.roots, limits));
  note(co_await stop_postgresql(stack.postgresql, context, stack.postgresql_socket_dir, limits));
  if (errors.empty()) co_return Result<void>{};
  // The joined text is passed as an argument, not as the format, so braces inside an error message
  // stay plain text.
  co_return nolt::fail("{}", fmt::join(errors, "; "));
}

}  // namespace nolt_local::supervisor
