// clickhouse-standin --listen HOST:PORT --data DIR --user USER --password PASSWORD
//                    [--tls-cert PEM --tls-key PEM] [--max-request-bytes N]
// clickhouse server --config-file=PATH     (installed as the ClickHouse executable)
// clickhouse --version
//
// Installed as the ClickHouse executable it reads config.xml and the users.xml it names, serves
// HTTPS only on the configured host and port, and writes the pid file once it listens (removed
// again on a clean exit); it stays one foreground process. Tests of its supervisor give it
// faults in standin-faults.json beside its store (config/process_faults.h).
//
// Serves ClickHouse's HTTP interface (HTTPS with a certificate) in front of the embedded ClickHouse
// engine, whose data lives under DIR. Logs go to standard error; once it accepts connections it
// prints "ready HOST:PORT" on standard output (port 0 picks a free port, which the line names).
// SIGTERM, SIGINT and the statement "SYSTEM SHUTDOWN" stop it cleanly: the last answers are
// sent, the engine is closed, and the process leaves without running static destructors (the
// engine's own abort when they run after it).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "tools/clickhouse-standin/config/installed_config.h"
#include "tools/clickhouse-standin/config/process_faults.h"
#include "tools/clickhouse-standin/engine/engine.h"
#include "tools/clickhouse-standin/server/server.h"

namespace {

void log_line(std::string_view level, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::fprintf(stderr, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ %s clickhouse_standin: %.*s\n",
               tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
               static_cast<long long>(ms), std::string(level).c_str(),
               static_cast<int>(message.size()), message.data());
}

int usage(std::string_view why) {
  std::fprintf(stderr,
               "clickhouse-standin: %.*s\nusage: clickhouse-standin --listen HOST:PORT --data DIR "
               "--user USER --password PASSWORD [--tls-cert PEM --tls-key PEM] "
               "[--max-request-bytes N]\n",
               static_cast<int>(why.size()), why.data());
  return 2;
}

bool write_pid_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text = std::to_string(::getpid()) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// A child that stays in the process group after the server left, holding none of its
// descriptors; it gives up after two minutes should no test end it.
void leave_child_in_group() {
  if (::fork() != 0) return;
  ::close_range(0, ~0U, 0);
  ::sleep(120);
  _exit(0);
}

// Runs the server until SIGTERM, SIGINT or SYSTEM SHUTDOWN; never returns.
[[noreturn]] void serve(clickhouse_standin::ServerOptions opts, const std::string& data,
                        const std::string& pid_file, bool print_ready,
                        const clickhouse_standin::ProcessFaults& faults = {}) {
  using namespace clickhouse_standin;
  std::signal(SIGPIPE, SIG_IGN);
  auto engine = Engine::open(data);
  if (!engine) {
    log_line("ERROR", fmt::format("cannot open the store: {}", engine.error()));
    std::fflush(stderr);
    _exit(1);
  }
  opts.async_insert_spool = (std::filesystem::path(data) / "standin-async-inserts").string();
  boost::asio::io_context io(1);
  std::optional<Server> server;
  std::string bound;
  try {
    server.emplace(io, **engine, opts);
    bound = server->start();
  } catch (const std::exception& e) {
    log_line("ERROR", fmt::format("cannot listen on {}:{}: {}", opts.host, opts.port, e.what()));
    std::fflush(stderr);
    _exit(1);
  }
  for (const auto& f : faults.statements) server->add_fault(f);
  boost::asio::signal_set signals(io, SIGINT);
  if (faults.ignore_sigterm) {
    std::signal(SIGTERM, SIG_IGN);
  } else {
    signals.add(SIGTERM);
  }
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    log_line("INFO", fmt::format("signal {} received; stopping", sig));
    server->stop();
  });
  server->on_shutdown = [&] {
    log_line("INFO", "SYSTEM SHUTDOWN received; stopping");
    signals.cancel();
    server->stop();
  };
  log_line("INFO",
           fmt::format("listening on {} ({}), engine {}, data in {}", bound,
                       opts.tls_cert_file.empty() ? "HTTP" : "HTTPS", (*engine)->version(), data));
  if (!pid_file.empty() && !write_pid_file(pid_file)) {
    log_line("ERROR", fmt::format("cannot write the pid file {}", pid_file));
    std::fflush(stderr);
    _exit(1);
  }
  if (print_ready) {
    std::printf("ready %s\n", bound.c_str());
    std::fflush(stdout);
  }
  io.run();
  server.reset();
  engine->reset();
  if (!pid_file.empty() && !faults.keep_pid_file) ::unlink(pid_file.c_str());
  log_line("INFO", "stopped");
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

// The test command line: options and their values.
int test_mode(int argc, char** argv) {
  using namespace clickhouse_standin;
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    static const char* kKnown[] = {"--listen",           "--data",     "--user",
                                   "--password",         "--tls-cert", "--tls-key",
                                   "--max-request-bytes"};
    bool known = false;
    for (const char* k : kKnown) known = known || a == k;
    if (!known) return usage("unknown argument " + a);
    if (i + 1 >= argc) return usage(a + " needs a value");
    args[a] = argv[++i];
  }
  for (const char* required : {"--listen", "--data", "--user", "--password"})
    if (!args.contains(required)) return usage(std::string(required) + " is required");
  if (args.contains("--tls-cert") != args.contains("--tls-key"))
    return usage("--tls-cert and --tls-key go together");

  ServerOptions opts;
  const std::string& listen = args["--listen"];
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return usage("--listen must be HOST:PORT");
  opts.host = listen.substr(0, colon);
  if (opts.host.size() >= 2 && opts.host.front() == '[' && opts.host.back() == ']')
    opts.host = opts.host.substr(1, opts.host.size() - 2);
  try {
    unsigned long port = std::stoul(listen.substr(colon + 1));
    if (port > 65535) return usage("the port must be 0..65535");
    opts.port = static_cast<uint16_t>(port);
  } catch (const std::exception&) {
    return usage("--listen must be HOST:PORT");
  }
  opts.user = args["--user"];
  opts.password = args["--password"];
  opts.tls_cert_file = args["--tls-cert"];
  opts.tls_key_file = args["--tls-key"];
  if (args.contains("--max-request-bytes")) {
    try {
      opts.max_request_bytes = std::stoull(args["--max-request-bytes"]);
    } catch (const std::exception&) {
      return usage("--max-request-bytes must be a number of bytes");
    }
  }

  serve(opts, args["--data"], "", true);
}

int installed_mode(int argc, char** argv) {
  using namespace clickhouse_standin;
  std::string config;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--config-file=")) {
      config = std::string(a.substr(14));
    } else if (a == "--config-file" && i + 1 < argc) {
      config = argv[++i];
    } else {
      std::fprintf(stderr, "clickhouse server: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (config.empty()) {
    std::fprintf(stderr, "usage: clickhouse server --config-file=PATH\n");
    return 2;
  }
  auto c = read_installed_config(config);
  if (!c) {
    log_line("ERROR", c.error());
    return 1;
  }
  auto faults = read_process_faults(c->path);
  if (!faults) {
    log_line("ERROR", faults.error());
    return 1;
  }
  if (faults->exit_at_once) _exit(*faults->exit_at_once);
  if (faults->leave_child) leave_child_in_group();
  ServerOptions opts;
  opts.host = c->listen_host;
  opts.port = c->https_port;
  opts.tls_cert_file = c->certificate_file;
  opts.tls_key_file = c->private_key_file;
  opts.users = std::move(c->users);
  std::error_code ec;
  std::filesystem::create_directories(c->path, ec);
  if (ec) {
    log_line("ERROR", fmt::format("cannot create {}: {}", c->path, ec.message()));
    return 1;
  }
  serve(opts, c->path, c->pid_file, false, *faults);
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "--version") {
    std::printf(
        "clickhouse-standin: ClickHouse HTTP interface on the embedded ClickHouse engine\n");
    return 0;
  }
  if (first == "server") return installed_mode(argc, argv);
  return test_mode(argc, argv);
}
