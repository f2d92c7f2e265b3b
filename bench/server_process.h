// The release nolt-server as its own process for the end-to-end benchmarks: hosted mode on a fresh
// database of the benchmark's PostgreSQL cluster and a ClickHouse stand-in, stopped with SIGKILL
// when done; and the CPU a process has used, from /proc.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <boost/asio/io_context.hpp>

#include "bench/metric_rows.h"
#include "bench/pg_cluster.h"
#include "common/testing/clickhouse_standin.h"
#include "common/testing/pg_fixture.h"
#include "common/testing/ports.h"
#include "common/testing/run_io.h"
#include "nolt-server/src/clickhouse/fetch.h"
#include "nolt-server/src/clickhouse/store.h"

namespace nolt_bench {

inline double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The resident set of a process, from VmRSS in /proc/<pid>/status; 0 when it cannot be read.
inline double process_rss_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // stod passes over the padding and stops at the unit, so "VmRSS:  2048 kB" gives 2048 * 1024 =
    // 2097152 bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;  // in kB
  }
  return 0;
}

struct Server {
  std::optional<nolt::testing::TestDatabase> db;
  std::optional<nolt::testing::ClickHouseStandin> standin;
  // Stays -1 until a server is spawned. The destructor tests for a positive value because kill
  // with -1 would signal every process the user may signal.
  pid_t pid = -1;
  std::string grpc_addr;
  std::string error;

  // extra_env: further NAME=VALUE settings of the server. NOLT_BENCH_SERVER_ENV adds more,
  // separated by spaces (an allocator to preload and its settings, to compare allocators).
  bool start(std::vector<std::string> extra_env) {
    if (const char* more = std::getenv("NOLT_BENCH_SERVER_ENV")) {
      std::istringstream words(more);
      // Splits at whitespace, so a value given this way cannot contain a space.
      for (std::string w; words >> w;) extra_env.push_back(w);
    }
    auto stores = fresh_stores();
    if (!stores) return fail(stores.error().to_string());
    db.emplace(std::move(stores->db));
    standin.emplace(std::move(stores->standin));
    grpc_addr = fmt::format("127.0.0.1:{}", nolt::testing::free_port());
    // The benchmark's own process id keeps the directories of benchmarks running side by side
    // apart.
    std::string cdn =
        std::filesystem::temp_directory_path() / fmt::format("nolt-bench-cdn.{}", getpid());
    // This list and the extras are the server's whole environment; nothing is inherited from the
    // benchmark, so a variable the server needs must be added here.
    std::vector<std::string> env{
        "NOLT_SERVER_MODE=hosted",
        "NOLT_LOG=warn",
        "DATABASE_URL=" + db->url(),
        "CLICKHOUSE_URL=" + standin->url(),
        "CLICKHOUSE_USER=" + standin->user(),
        "CLICKHOUSE_PASSWORD=" + standin->password(),
        "LISTEN_ADDR=" + grpc_addr,
        fmt::format("CDN_LISTEN_ADDR=127.0.0.1:{}", nolt::testing::free_port()),
        fmt::format("METRICS_LISTEN_ADDR=127.0.0.1:{}", nolt::testing::free_port()),
        "NOLT_CDN_ROOT=" + cdn};
    // Appends without replacing: an extra whose name is already listed is passed along as a second
    // entry.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // Holds pointers into the strings of env, so env must not change or go away before the spawn.
    // The null pointer marks the end of the list.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Expects the server beside the benchmark's own executable, whatever the working directory is.
    std::string bin =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "nolt-server");
    char* argv[] = {bin.data(), nullptr};
    if (posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
      return fail("cannot start " + bin);
    }
    // This channel just waits until the server accepts connections, for up to 120 seconds. On a
    // timeout the child is still running, and the destructor ends it.
    auto channel = grpc::CreateChannel(grpc_addr, grpc::InsecureChannelCredentials());
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(120))) {
      return fail("the server did not listen");
    }
    return true;
  }
  // An Active run of project "p".
  bool add_run(const std::string& run_id, int ordinal) {
    // Creates the project on the first call and leaves it alone on later ones, so runs can be
    // added one by one. The run id doubles as the run name.
    auto made = nolt::testing::exec(
        db->url(), fmt::format("INSERT INTO projects (project_id) VALUES ('p') ON CONFLICT DO "
                               "NOTHING; INSERT INTO runs (project_id, run_id, run_name, ordinal) "
                               "VALUES ('p', '{0}', '{0}', {1})",
                               run_id, ordinal));
    if (!made) return fail(made.error().to_string());
    return true;
  }
  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }
  // Runs before the members are destroyed, so the server is gone before its databases are. Waiting
  // after the kill makes sure it has ended and leaves no zombie.
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Asks ClickHouse through a client of its own, not through the server, so it counts rows that
  // have reached the table. A failed client or query also gives 0, so 0 does not prove the table
  // is empty.
  uint64_t stored() {
    boost::asio::io_context io;
    auto store = nolt_server::clickhouse::build_clickhouse_client(
        io.get_executor(), nolt_server::clickhouse::Transport{}, standin->url(), standin->user(),
        standin->password());
    if (!store) return 0;
    auto rows = nolt::testing::run_io(
        io, nolt_server::clickhouse::fetch_all<nolt_server::clickhouse::SingleU64>(
                (*store)->client, "SELECT count() AS val FROM vadr2.metrics"));
    return rows && !rows->empty() ? (*rows)[0].val : 0;
  }
};

}  // namespace nolt_bench
