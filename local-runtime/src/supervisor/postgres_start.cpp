/*
 * Brings up PostgreSQL in stages that each need the one before: initdb if there is no cluster yet,
 * the server with its output piped to a log, psql probes until it answers, then createdb if the
 * metadata database is missing. start_postgresql drives the stages and returns the component with
 * its connection URL. initdb and the server are spawned through ComponentProcesses, which records
 * them, while psql runs as a short captured command. Once the server is spawned, a failure has to
 * go through terminate_after_startup_failure, because a plain return would leave it running.
 */
#include "local-runtime/src/supervisor/postgres_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/blocking.h"
#include "common/core/env.h"
#include "common/core/os_error.h"
#include "common/core/unique_fd.h"
#include "common/core/utf8.h"
#include "local-runtime/src/generation_files.h"
#include "local-runtime/src/private_files.h"
#include "local-runtime/src/supervisor/captured_command.h"
#include "local-runtime/src/supervisor/component_log.h"

namespace nolt_local::supervisor {

namespace asio = boost::asio;
using nolt::Result;
using SteadyClock = std::chrono::steady_clock;

// Unix-socket clients get in without a password, so access rests on the permissions of the socket
// directory, and TCP clients are rejected. --no-locale keeps the forwarded LANG and LC_* values
// from shaping the cluster. All this is fixed when the cluster is created, so a change here does
// not reach an existing data directory. The user name must stay equal to kPostgresRole.
std::vector<std::string> initdb_args(const std::string& data_dir) {
  return {"-D",
          data_dir,
          "--username=vadr2",
          "--auth-local=trust",
          "--auth-host=reject",
          "--encoding=UTF8",
          "--no-locale"};
}

std::vector<std::string> postgres_args(const std::string& data_dir, const std::string& socket_dir) {
  std::vector<std::string> args = {"-D", data_dir};
  for (const auto& [key, value] : postgresql_settings()) {
    args.push_back("-c");
    args.push_back(key + "=" + value);
  }
  // These two follow the shared settings because PostgreSQL keeps the last value given for a
  // repeated name. The port also forms the socket's file name, so psql, createdb and the URL must
  // use the same number.
  args.push_back("-c");
  args.push_back("unix_socket_directories=" + socket_dir);
  args.push_back("-c");
  args.push_back("port=" + std::to_string(kPostgresPort));
  return args;
}

// Connects to the "postgres" database, which initdb creates, because vadr2 may not exist yet. -At
// drops headers and padding, so "SELECT 1" prints just "1" and a newline, and the callers can
// compare the trimmed text exactly.
std::vector<std::string> psql_args(const std::string& socket_dir, std::string_view sql) {
  return {"-X",   "-w",
          "-h",   socket_dir,
          "-p",   std::to_string(kPostgresPort),
          "-U",   std::string(kPostgresRole),
          "-d",   "postgres",
          "-Atc", std::string(sql)};
}

std::string postgresql_url(std::string_view socket_dir) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string host;
  // Bytes are taken as unsigned, since a signed one above 0x7F would give a negative index into
  // kHex.
  for (unsigned char c : socket_dir) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      host.push_back(static_cast<char>(c));
    } else {
      // A space, 0x20, has the upper half 2 and the lower half 0 and becomes "%20"; the two bytes
      // 0xC3 0xA9 become "%C3%A9".
      host += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return fmt::format("postgresql://vadr2@localhost/vadr2?host={}&port={}", host, kPostgresPort);
}

namespace {

Command program(std::string path, std::vector<std::string> args) {
  Command command;
  command.program = std::move(path);
  command.args = std::move(args);
  return command;
}

std::string_view trimmed(std::string_view text) {
  return nolt::env::trim_unicode_space(text);
}

Result<nolt::UniqueFd> open_null(int flags) {
  nolt::UniqueFd fd(::open("/dev/null", flags | O_CLOEXEC));
  if (!fd) return std::unexpected(nolt::last_os_error());
  return fd;
}

Result<std::string> read_to_end(int fd) {
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal before any data arrived is not a failure, so the read is repeated and the text
    // gathered so far is kept.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(nolt::last_os_error());
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// initdb's group is recorded like any component's; its standard error is the failure text.
asio::awaitable<Result<void>> initialise_cluster(ComponentProcesses& processes,
                                                 RuntimeContext& context, const std::string& dir,
                                                 const std::string& data_dir) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) co_return std::unexpected(nolt::last_os_error());
  nolt::UniqueFd err_read(err[0]), err_write(err[1]);
  auto in = NOLT_CO_TRY(open_null(O_RDONLY));
  auto out = NOLT_CO_TRY(open_null(O_WRONLY));
  Command command = program(dir + "/initdb", initdb_args(data_dir));
  command.fds = {{in.get(), 0}, {out.get(), 1}, {err_write.get(), 2}};
  auto started = co_await processes.spawn_recorded_child(context, std::move(command), "initdb");
  // Our write end has to close before the read below, even when the spawn failed: while it is
  // open, read_to_end never sees end of file.
  err_write.reset();
  if (!started) co_return std::unexpected(std::move(started).error());
  // Standard error is drained before the wait. In the other order initdb could fill the pipe and
  // block, with each side waiting for the other.
  auto text = co_await nolt::async::run_blocking([&] { return read_to_end(err_read.get()); });
  // The child is waited for before the read result is looked at, so it is reaped even when reading
  // failed.
  NOLT_CO_LET(status, started->child.wait());
  if (!text) co_return std::unexpected(std::move(text).error());
  if (!status.success()) {
    co_return nolt::fail("initialize PostgreSQL failed: {}", nolt::utf8::lossy(*text));
  }
  co_return Result<void>{};
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::use_awaitable);
}

// Each round first checks that the server is alive, so a crash is reported at once with its exit
// status and not as a time-out. A psql that fails or times out only means "not yet"; being unable
// to run it is an error.
asio::awaitable<Result<void>> await_ready(ChildHandle& child, const std::string& dir,
                                          const std::string& socket_dir,
                                          const PostgresStartLimits& limits) {
  const auto deadline = SteadyClock::now() + limits.ready;
  while (true) {
    auto exited = NOLT_CO_TRY(child.try_wait());
    if (exited) {
      co_return nolt::fail("PostgreSQL exited during startup: {}", format_exit_status(*exited));
    }
    Command psql = program(dir + "/psql", psql_args(socket_dir, "SELECT 1"));
    auto probe = co_await nolt::async::run_blocking([&] { return run_captured(psql, deadline); });
    if (!probe) co_return std::unexpected(std::move(probe).error().context("run psql"));
    if (!probe->timed_out && probe->status.success() && trimmed(probe->out) == "1") {
      co_return Result<void>{};
    }
    // Checked after the probe, so there is at least one attempt and a success close to the
    // deadline still counts.
    if (SteadyClock::now() >= deadline) co_return nolt::fail("PostgreSQL did not become ready");
    co_await sleep_for(limits.poll);
  }
}

// PostgreSQL has no "create database if not exists", so pg_database is asked first: a row prints
// "1" and ends the step, and empty output leads to createdb. The check and createdb are each given
// the full limits.command, 120 s by default.
asio::awaitable<Result<void>> ensure_metadata_database(const std::string& dir,
                                                       const std::string& socket_dir,
                                                       const PostgresStartLimits& limits) {
  Command inspect = program(
      dir + "/psql", psql_args(socket_dir, "SELECT 1 FROM pg_database WHERE datname = 'vadr2'"));
  const auto deadline = SteadyClock::now() + limits.command;
  auto found = co_await nolt::async::run_blocking([&] { return run_captured(inspect, deadline); });
  constexpr std::string_view kInspect = "inspect PostgreSQL databases failed";
  if (!found) co_return std::unexpected(std::move(found).error().context(std::string(kInspect)));
  if (found->timed_out) co_return nolt::fail("{}: timed out", kInspect);
  if (!found->status.success()) {
    co_return nolt::fail("{}: {}", kInspect, nolt::utf8::lossy(found->err));
  }
  if (trimmed(found->out) == "1") co_return Result<void>{};
  Command createdb =
      program(dir + "/createdb", {"-h", socket_dir, "-p", std::to_string(kPostgresPort), "-U",
                                  std::string(kPostgresRole), std::string(kPostgresRole)});
  co_return co_await run_checked_command(
      std::move(createdb), "create nolt PostgreSQL database (legacy database name vadr2)",
      limits.command);
}

}  // namespace

// PostgreSQL does not create its socket directory, so `socket_dir` must exist before the call.
asio::awaitable<Result<StartedPostgres>> start_postgresql(ComponentProcesses& processes,
                                                          RuntimeContext& context,
                                                          const std::string& socket_dir,
                                                          PostgresStartLimits limits) {
  const ManagedRoots& roots = context.roots;
  const std::string postgres = postgres_binary_path(roots, context.manifest.postgresql.version);
  NOLT_CO_TRY(check_confined_file(roots.state, postgres));
  // initdb, psql and createdb are taken from the directory of the postgres binary, so all four
  // belong to the same installation. A slash at position 0 would leave that directory name empty.
  size_t slash = postgres.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    co_return nolt::fail("PostgreSQL binary has no parent");
  }
  const std::string dir = postgres.substr(0, slash);
  const std::string data_dir = postgresql_data_dir(roots);
  NOLT_CO_TRY(create_private_dir(data_dir));
  struct stat st {};
  // initdb writes PG_VERSION, so its presence marks an existing cluster. Only ENOENT leads to
  // initdb; any other error stops here, because the directory may hold data that could not be
  // looked at.
  if (::lstat(join_path(data_dir, "PG_VERSION").c_str(), &st) != 0) {
    if (errno != ENOENT) co_return std::unexpected(nolt::last_os_error().context("PG_VERSION"));
    NOLT_CO_CHECK(initialise_cluster(processes, context, dir, data_dir));
  }

  auto log = NOLT_CO_TRY(create_component_log_pipe(join_path(roots.state, "postgresql.log")));
  auto in = NOLT_CO_TRY(open_null(O_RDONLY));
  Command command = program(postgres, postgres_args(data_dir, socket_dir));
  command.fds = {{in.get(), 0}, {log.stdout_fd.get(), 1}, {log.stderr_fd.get(), 2}};
  auto started = co_await processes.spawn_recorded_child(context, std::move(command), "PostgreSQL");
  // With our copies closed, the reader of the log pipe can see end of file once the server's side
  // is gone.
  log.stdout_fd.reset();
  log.stderr_fd.reset();
  if (!started) co_return std::unexpected(std::move(started).error());

  auto ready = co_await await_ready(started->child, dir, socket_dir, limits);
  if (ready) ready = co_await ensure_metadata_database(dir, socket_dir, limits);
  if (!ready) {
    co_return std::unexpected(
        co_await processes.terminate_after_startup_failure(*started, std::move(ready).error()));
  }
  co_return StartedPostgres{std::move(*started), postgresql_url(socket_dir)};
}

}  // namespace nolt_local::supervisor
