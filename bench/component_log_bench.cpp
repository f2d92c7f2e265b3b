// A component's output through its socket pair into a rotating log (256 MiB: 31 rotations at the
// 8 MiB cap), beside a plain 16 KiB read/write loop from a socket pair into a file. Both run in
// each iteration; `ratio` is the rotating log's throughput over the plain loop's (target >= 0.9).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "local-runtime/src/supervisor/component_log.h"

namespace {

constexpr size_t kTotal = size_t{256} << 20;
constexpr size_t kBlock = 16384;

// Feeds kTotal bytes into `fd` from a thread of its own, then closes it.
std::thread feed(int fd) {
  return std::thread([fd] {
    std::string block(kBlock, 'x');
    for (size_t sent = 0; sent < kTotal;) {
      ssize_t n = ::write(fd, block.data(), std::min(block.size(), kTotal - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(fd);
  });
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double run_component_log(const std::string& dir) {
  const std::string log = dir + "/server.log";
  auto opened = nolt_local::supervisor::open_rotating_log(log);
  if (!opened) std::abort();
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  auto start = std::chrono::steady_clock::now();
  auto writer = feed(pair[1]);
  nolt_local::supervisor::log_component_output(nolt::UniqueFd(pair[0]), std::move(*opened), true);
  writer.join();
  return seconds_since(start);
}

double run_plain_copy(const std::string& dir) {
  const std::string path = dir + "/plain.log";
  int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  auto start = std::chrono::steady_clock::now();
  auto writer = feed(pair[1]);
  std::string buf(kBlock, '\0');
  ssize_t n;
  while ((n = ::read(pair[0], buf.data(), buf.size())) > 0) {
    if (::write(file, buf.data(), static_cast<size_t>(n)) != n) std::abort();
  }
  writer.join();
  double elapsed = seconds_since(start);
  ::close(pair[0]);
  ::close(file);
  ::unlink(path.c_str());
  return elapsed;
}

void BM_ComponentLogBesidePlainCopy(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nolt-log-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  double component = 0, plain = 0;
  for (auto _ : state) {
    plain += run_plain_copy(dir);
    component += run_component_log(dir);
  }
  std::filesystem::remove_all(dir);
  const double mib = static_cast<double>(kTotal >> 20) * static_cast<double>(state.iterations());
  state.counters["component_MiBps"] = mib / component;
  state.counters["plain_MiBps"] = mib / plain;
  state.counters["ratio"] = plain / component;
}
BENCHMARK(BM_ComponentLogBesidePlainCopy)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
