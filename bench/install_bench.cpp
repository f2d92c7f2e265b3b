// The installer's three heavy steps beside the standard tools, each iteration running both on
// the same input: `sha256_file` on a 256 MiB cached file against sha256sum (ratio target >= 0.9),
// `download_artifact` of a 160 MB archive from the local artifact server against
// `curl --cacert` into the same directory (>= 0.8, and the RSS high-water growth of the download
// under 16 MiB), `extract_tree_archive` of the test PostgreSQL archive against `tar -xzf`
// (>= 0.7). `ratio` is the tool's time over ours.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "common/core/sha256.h"
#include "common/testing/run_io.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/install/download.h"
#include "local-runtime/src/install/extract.h"
#include "local-runtime/src/install/sha256_file.h"
#include "local-runtime/tests/artifact_server.h"

// Each benchmark prepares its input in a scratch directory, then in every iteration times our
// in-process call and the tool's whole process with the same steady clock, adding them to the
// separate sums `ours` and `tool`. After the loop the sums become mean seconds and a ratio. The
// library's own time per iteration covers both sides together with the clean-up between them, so
// the counters carry the comparison. A tool that cannot be started or fails aborts the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs a tool to completion; its output goes nowhere.
double timed_tool(std::vector<std::string> argv) {
  // Only descriptor 1 is redirected; the tool inherits stderr, so its error messages stay visible.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The pointers refer to the strings of the by-value `argv`, which outlives the spawn; the
  // closing null marks the end of the list.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  // posix_spawn does not search PATH, so callers pass the tool's full path as the first element.
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Taken right after the child is reaped, so the figure includes process start and exit.
  double t = seconds_since(start);
  ::posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::abort();
  return t;
}

// Declared first in each benchmark and so destroyed last: whatever uses the directory, such as the
// artifact server, is gone before it is removed. mkdtemp fills in the X's in place, hence the
// mutable string.
struct Scratch {
  std::string dir = [] {
    std::string t = (fs::temp_directory_path() / "nolt-install-bench-XXXXXX").string();
    return std::string(::mkdtemp(t.data()));
  }();
  ~Scratch() { fs::remove_all(dir); }
};

// Random bytes, written in 1 MiB pieces; returns the SHA-256.
std::string write_random(const std::string& path, size_t bytes) {
  // The fixed seed gives the same bytes, and so the same digest, on every run.
  std::mt19937_64 gen(42);
  std::vector<uint64_t> block((1 << 20) / 8);
  std::ofstream out(path, std::ios::binary);
  nolt::Sha256 sha;
  for (size_t done = 0; done < bytes;) {
    for (auto& w : block) w = gen();
    // The last piece may be short: 160,000,000 bytes are 152 full blocks and one of 616,448 bytes.
    // The file and the hash take the same `n` bytes, which keeps the digest that of the file.
    size_t n = std::min(bytes - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    sha.update({reinterpret_cast<const char*>(block.data()), n});
    done += n;
  }
  return sha.finish_hex();
}

// The peak of this process since it started, in KiB on Linux; it never falls, and child processes
// such as curl are not counted.
long max_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_Sha256FileVsSha256sum(benchmark::State& state) {
  Scratch s;
  std::string file = s.dir + "/cached.bin";
  write_random(file, size_t{256} << 20);
  (void)nolt_local::install::sha256_file(file);  // warm the page cache
  double ours = 0, tool = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto digest = nolt_local::install::sha256_file(file);
    ours += seconds_since(start);
    benchmark::DoNotOptimize(digest);
    tool += timed_tool({"/usr/bin/sha256sum", file});
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["sha256sum_s"] = tool / static_cast<double>(state.iterations());
  // Above 1 we are faster: 3 s for the tool against 2 s for ours gives 1.5.
  state.counters["ratio"] = tool / ours;
}
// The fixed count keeps the library from calling the function again with growing iteration counts,
// each call writing the 256 MiB file anew.
BENCHMARK(BM_Sha256FileVsSha256sum)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_DownloadVsCurl(benchmark::State& state) {
  Scratch s;
  std::string served = s.dir + "/served";
  fs::create_directories(served);
  const size_t size = 160'000'000;
  // The `.sha256` initializer also writes the served file. The URL is filled in later, since it
  // needs the running server.
  nolt_local::ResolvedArtifact artifact{.version = "1",
                                        .filename = "big.tgz",
                                        .sha256 = write_random(served + "/big.tgz", size),
                                        .product = "clickhouse",
                                        .size = size};
  nolt_local::test::ArtifactServer server(served, s.dir + "/requests.log");
  artifact.url = server.url("ok", artifact.filename);
  nolt_local::ManagedRoots roots{s.dir + "/data", s.dir + "/state", s.dir + "/cache"};
  std::string downloads = nolt_local::downloads_dir(roots);
  fs::create_directories(downloads);
  for (const auto& p : {fs::path(s.dir + "/cache"), fs::path(downloads)}) {
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string roots_pem = *nolt_local::read_whole_file(nolt_local::test::artifacts_path("ca.pem"));
  std::ostringstream quiet;
  double ours = 0, tool = 0;
  long rss_growth = 0;
  for (auto _ : state) {
    // Clears the previous iteration's archive; on the first one there is nothing to remove, which
    // fs::remove accepts.
    fs::remove(downloads + "/big.tgz");
    ::sync();  // neither run pays for the other's (or the set-up's) dirty pages
    long before = max_rss_kib();
    auto start = Clock::now();
    auto got = nolt::testing::run_io(nolt_local::install::download_artifact(
        roots, artifact, {.https = {.roots_pem = roots_pem}, .progress = &quiet}));
    ours += seconds_since(start);
    if (!got) std::abort();
    // The largest growth is kept because later iterations usually add nothing to a peak already
    // reached: growths of 4096, 0 and 0 KiB report 4 MiB.
    rss_growth = std::max(rss_growth, max_rss_kib() - before);
    std::string curl_out = downloads + "/curl.tgz";
    ::sync();
    tool += timed_tool({"/usr/bin/curl", "-sS", "--cacert",
                        nolt_local::test::artifacts_path("ca.pem"), "-o", curl_out, artifact.url});
    fs::remove(curl_out);
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["curl_s"] = tool / static_cast<double>(state.iterations());
  state.counters["ratio"] = tool / ours;
  state.counters["rss_growth_MiB"] = static_cast<double>(rss_growth) / 1024.0;
}
BENCHMARK(BM_DownloadVsCurl)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ExtractTreeVsTar(benchmark::State& state) {
  Scratch s;
  std::string archive;
  for (const auto& e : fs::directory_iterator(nolt_local::test::artifacts_path("archives"))) {
    if (e.path().filename().string().starts_with("postgresql-")) archive = e.path();
  }
  if (archive.empty()) std::abort();
  double ours = 0, tool = 0;
  int n = 0;
  for (auto _ : state) {
    std::string mine = s.dir + "/ours-" + std::to_string(n);
    // The increment comes with the second name, so both trees of an iteration share a number.
    std::string theirs = s.dir + "/tar-" + std::to_string(n++);
    auto start = Clock::now();
    if (!nolt_local::install::extract_tree_archive(archive, mine)) std::abort();
    ours += seconds_since(start);
    // tar's `-C` needs an existing directory; it is made here, outside both timings.
    fs::create_directory(theirs);
    tool += timed_tool({"/bin/tar", "-xzf", archive, "-C", theirs});
    // Removing both trees falls outside the two sums and keeps at most one pair on disk.
    fs::remove_all(mine);
    fs::remove_all(theirs);
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["tar_s"] = tool / static_cast<double>(state.iterations());
  state.counters["ratio"] = tool / ours;
}
BENCHMARK(BM_ExtractTreeVsTar)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
