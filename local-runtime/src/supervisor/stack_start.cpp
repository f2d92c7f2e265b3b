/*
 * Starts the components one after another and undoes the earlier ones, newest first, when a later
 * one fails. The listeners are duplicated before anything runs, so a failure there needs no
 * cleanup. The copies go to start_server, which closes them, while the originals stay open here
 * and end up in StartedStack.
 */
#include "local-runtime/src/supervisor/stack_start.h"

#include <fcntl.h>

#include "common/core/os_error.h"
#include "local-runtime/src/supervisor/stack_stop.h"

namespace nolt_local::supervisor {

namespace asio = boost::asio;
using nolt::Result;

namespace {

// The minimum of 3 keeps the copy off the standard descriptors, even if one of those is closed.
Result<nolt::UniqueFd> duplicate(int fd) {
  nolt::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!copy) return std::unexpected(nolt::last_os_error());
  return copy;
}

std::string cleanup_text(const Result<void>& r) {
  return r ? "stopped" : fmt::format("failed ({})", r.error().to_string());
}

}  // namespace

asio::awaitable<Result<StartedStack>> start_stack_components(
    ComponentProcesses& processes, RuntimeContext& context, const GenerationFiles& generation,
    const StackEndpoints& endpoints, nolt::UniqueFd dashboard, nolt::UniqueFd cdn,
    StackLimits limits) {
  auto dashboard_copy = NOLT_CO_TRY(duplicate(dashboard.get()));
  auto cdn_copy = NOLT_CO_TRY(duplicate(cdn.get()));

  const std::string& socket_dir = endpoints.postgresql_socket_dir;
  // A PostgreSQL failure returns straight from here, as this function has started nothing else to
  // stop.
  NOLT_CO_LET(postgresql, start_postgresql(processes, context, socket_dir, limits.postgresql));

  auto clickhouse = co_await start_clickhouse(processes, context, generation, limits.clickhouse);
  if (!clickhouse) {
    // A proven cleanup hands back the ClickHouse error; an unproven one must not return, since the
    // caller could then start over beside a live database.
    auto cleanup = co_await stop_postgresql(postgresql.component, context, socket_dir, limits);
    if (!cleanup) {
      co_await hold_fail_closed(
          fmt::format("ClickHouse startup failed: {}; PostgreSQL cleanup failed: {}",
                      clickhouse.error().to_string(), cleanup.error().to_string()));
    }
    co_return std::unexpected(std::move(clickhouse).error());
  }

  auto server =
      co_await start_server(processes, context, generation, endpoints, postgresql.url,
                            std::move(dashboard_copy), std::move(cdn_copy), limits.server);
  if (!server) {
    auto ch =
        co_await stop_clickhouse(clickhouse->component, clickhouse->client, context.roots, limits);
    // PostgreSQL is stopped even when the ClickHouse stop failed, and the held message reports
    // both results.
    auto pg = co_await stop_postgresql(postgresql.component, context, socket_dir, limits);
    if (!ch || !pg) {
      co_await hold_fail_closed(
          fmt::format("server startup failed: {}; ClickHouse cleanup: {}; PostgreSQL cleanup: {}",
                      server.error().to_string(), cleanup_text(ch), cleanup_text(pg)));
    }
    co_return std::unexpected(std::move(server).error());
  }
  // start_server took the URL by value, so postgresql.url is still intact and can be moved.
  co_return StartedStack{std::move(postgresql.component),
                         std::move(clickhouse->component),
                         std::move(server->component),
                         std::move(postgresql.url),
                         socket_dir,
                         std::move(clickhouse->client),
                         std::move(server->sockets),
                         std::move(dashboard),
                         std::move(cdn)};
}

}  // namespace nolt_local::supervisor
