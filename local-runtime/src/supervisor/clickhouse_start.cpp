/*
 * Launches the server as a recorded child and polls it until a query succeeds, then returns the
 * process and the client together. start_clickhouse checks the binary, opens the log, spawns, and
 * then alternates between try_wait and clickhouse_query until the server answers, exits or runs
 * out of time. Errors up to the spawn are returned directly; those after it go through
 * terminate_after_startup_failure, because a process then has to be ended first.
 */
#include "local-runtime/src/supervisor/clickhouse_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/core/env.h"
#include "common/core/os_error.h"
#include "common/core/unique_fd.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/private_files.h"
#include "local-runtime/src/supervisor/component_log.h"

namespace nolt_local::supervisor {

namespace asio = boost::asio;
using nolt::Result;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Form encoding of a query value: space as "+", all but unreserved bytes as %XX.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: as a negative char, anything above 127 would index kHex out of
  // range.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // High half first: "/" is 0x2F, giving kHex[2] and kHex[15], so "%2F".
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

}  // namespace

Result<ClickHouseClient> clickhouse_probe_client(const GenerationFiles& generation,
                                                 ClickHouseLimits limits) {
  // Read from disk on each call, so the generation's certificate must be written before a client
  // is made.
  std::string pem = NOLT_TRY(read_whole_file(generation.clickhouse_cert_path));
  auto http = nolt::http::Client::trusting_only(pem);
  if (!http) {
    return std::unexpected(std::move(http).error().context("ClickHouse server certificate {}",
                                                           generation.clickhouse_cert_path));
  }
  return ClickHouseClient{std::move(*http), generation.clickhouse_port,
                          generation.clickhouse_password, limits};
}

asio::awaitable<Result<std::string>> clickhouse_query(const ClickHouseClient& client,
                                                      std::string_view query) {
  nolt::http::Request request;
  request.url = fmt::format("https://localhost:{}/?query={}", client.port, form_encode(query));
  // User and password travel as headers, which keeps them out of the URL.
  request.headers = {{"X-ClickHouse-User", std::string(kClickHouseUser)},
                     {"X-ClickHouse-Key", client.password}};
  request.limits.connect = client.limits.connect;
  request.limits.total = client.limits.request;
  NOLT_CO_LET(answer, client.http.send(request));
  // Reads with a bound of 1 MiB, and before the status is looked at, so a failed read is reported
  // ahead of a bad status.
  NOLT_CO_LET(body, answer.read_all(1 << 20));
  if (answer.status() < 200 || answer.status() > 299) {
    co_return nolt::fail("ClickHouse answered {}", answer.status());
  }
  // ClickHouse ends a row with a newline; trimming turns "1\n" into the "1" the readiness check
  // compares with.
  co_return std::string(nolt::env::trim_unicode_space(body));
}

asio::awaitable<Result<StartedClickHouse>> start_clickhouse(ComponentProcesses& processes,
                                                            RuntimeContext& context,
                                                            const GenerationFiles& generation,
                                                            ClickHouseLimits limits) {
  const ManagedRoots& roots = context.roots;
  const std::string program = clickhouse_binary_path(roots, context.manifest.clickhouse.version);
  NOLT_CO_TRY(check_confined_file(roots.state, program));
  auto log = NOLT_CO_TRY(create_component_log_pipe(join_path(roots.state, "clickhouse.log")));
  nolt::UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!in) co_return std::unexpected(nolt::last_os_error());
  Command command;
  command.program = program;
  command.args = {"server", "--config-file=" + join_path(generation.directory, "config.xml")};
  // The watchdog would put the server in a forked child. Without it the spawned pid is the server,
  // so its exit is what try_wait sees.
  command.env = environment_with({{"CLICKHOUSE_WATCHDOG_ENABLE", "0"}});
  command.cwd = generation.directory;
  // Raw numbers only: `in` and `log` keep the descriptors open and must live until the spawn is
  // done.
  command.fds = {{in.get(), 0}, {log.stdout_fd.get(), 1}, {log.stderr_fd.get(), 2}};
  auto started = co_await processes.spawn_recorded_child(context, std::move(command), "ClickHouse");
  // Dropped before the polling, which can last minutes: while either is open, the log thread would
  // not see its end if the server died.
  log.stdout_fd.reset();
  log.stderr_fd.reset();
  if (!started) co_return std::unexpected(std::move(started).error());

  // A coroutine lambda reads its captures through the closure, so it has to be awaited while
  // `fail` and `started` are alive; the calls below await it in place. It may also never return,
  // when the child ignores SIGTERM.
  auto fail = [&](nolt::Error error) -> asio::awaitable<Result<StartedClickHouse>> {
    co_return std::unexpected(
        co_await processes.terminate_after_startup_failure(*started, std::move(error)));
  };
  auto client = clickhouse_probe_client(generation, limits);
  if (!client) co_return co_await fail(std::move(client).error());
  const auto deadline = SteadyClock::now() + limits.ready;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // Asked before each query, so a server that dies early is reported with its exit status
    // instead of being polled until the deadline.
    auto exited = started->child.try_wait();
    if (!exited) co_return co_await fail(std::move(exited).error());
    if (*exited) {
      co_return co_await fail(nolt::Error::format("ClickHouse exited during startup: {}",
                                                  format_exit_status(**exited)));
    }
    auto answer = co_await clickhouse_query(*client, "SELECT 1");
    // A failed query is normal while the server is still loading, so its error is dropped.
    if (answer && *answer == "1") break;
    // Checked after the query, so there is at least one attempt even with a zero limit. By default
    // a round passing just before 120 s still sleeps 250 ms and may query for 5 s, so the failure
    // can come at about 125 s.
    if (SteadyClock::now() >= deadline) {
      co_return co_await fail(nolt::Error::format("ClickHouse did not become ready"));
    }
    timer.expires_after(limits.poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return StartedClickHouse{std::move(*started), std::move(*client)};
}

}  // namespace nolt_local::supervisor
