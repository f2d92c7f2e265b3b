// Log capping and rotation as a table of the files found and what is written, the refusals of
// foreign files, and the copy thread behind a component's output.
#include "local-runtime/src/supervisor/component_log.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "local-runtime/src/supervisor/child.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

using namespace std::chrono_literals;

// Size of each of log, .1, .2, .3; -1 when absent.
using Sizes = std::array<long long, 4>;

Sizes sizes_of(const std::string& log) {
  Sizes out{};
  for (int n = 0; n < 4; ++n) {
    struct stat st {};
    std::string p = n == 0 ? log : supervisor::rotated_log_path(log, n);
    out[n] = ::lstat(p.c_str(), &st) == 0 ? st.st_size : -1;
  }
  return out;
}

void make_file(const std::string& path, long long size, char fill) {
  std::ofstream(path) << std::string(static_cast<size_t>(size), fill);
  ::chmod(path.c_str(), 0600);
}

TEST(ComponentLog, RotationTable) {
  constexpr long long cap = 8388608;
  struct Case {
    std::string name;
    Sizes found;      // -1: absent
    long long write;  // bytes written through the opened log
    Sizes after;
    char first_of_dot1;  // which earlier file now is .1 (0: none checked)
  } cases[] = {
      {"9 MB found at start", {9000000, -1, -1, -1}, 0, {0, cap, -1, -1}, 'L'},
      {"100 bytes grows", {100, -1, -1, -1}, 10, {110, -1, -1, -1}, 0},
      {"10 MiB into an empty log", {-1, -1, -1, -1}, 10485760, {2097152, cap, -1, -1}, 'w'},
      {"exactly the cap at start", {cap, 1, 2, 3}, 0, {0, cap, 1, 2}, 'L'},
      {"copies over the cap are cut", {5, cap + 7, -1, cap + 9}, 0, {5, cap, -1, cap}, 'a'},
      {"rotation while writing shifts copies", {cap - 1, 1, 2, 3}, 2, {1, cap, 1, 2}, 'L'},
      {"nothing written leaves an empty log", {-1, -1, -1, -1}, 0, {0, -1, -1, -1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string log = dir / "postgresql.log";
    const char fills[] = {'L', 'a', 'b', 'c'};
    for (int n = 0; n < 4; ++n) {
      if (c.found[n] >= 0)
        make_file(n == 0 ? log : supervisor::rotated_log_path(log, n), c.found[n], fills[n]);
    }
    auto opened = supervisor::open_rotating_log(log);
    ASSERT_TRUE(opened) << opened.error().to_string();
    std::string chunk(1 << 20, 'w');
    for (long long left = c.write; left > 0;) {
      size_t n =
          static_cast<size_t>(std::min<long long>(left, static_cast<long long>(chunk.size())));
      ASSERT_TRUE(supervisor::write_rotating_log(*opened, std::string_view(chunk).substr(0, n)));
      left -= static_cast<long long>(n);
    }
    EXPECT_EQ(sizes_of(log), c.after);
    EXPECT_EQ(opened->size, static_cast<uint64_t>(c.after[0]));
    if (c.first_of_dot1 != 0) {
      std::ifstream in(supervisor::rotated_log_path(log, 1));
      EXPECT_EQ(in.get(), c.first_of_dot1);
    }
  }
}

TEST(ComponentLog, ForeignFilesRefused) {
  test::TempDir dir;
  const std::string log = dir / "clickhouse.log";
  dir.write("clickhouse.log", "x", 0644);
  EXPECT_EQ(supervisor::open_rotating_log(log).error().to_string(),
            log + " grants group or other access");
  ::unlink(log.c_str());
  dir.write("elsewhere", "x");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), log.c_str()), 0);
  EXPECT_EQ(supervisor::open_rotating_log(log).error().to_string(),
            "refusing symlinked path " + log);
  ::unlink(log.c_str());
  dir.write("clickhouse.log.2", "x", 0640);
  EXPECT_EQ(supervisor::open_rotating_log(log).error().to_string(),
            log + ".2 grants group or other access");
}

// Threads of this process with the given name.
int threads_named(const std::string& name) {
  int count = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) ++count;
  }
  ::closedir(d);
  return count;
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(ComponentLog, PipeCopiesBothOutputsAndItsThreadEnds) {
  test::TempDir dir;
  const std::string log = dir / "postgresql.log";
  auto pipe = supervisor::create_component_log_pipe(log);
  ASSERT_TRUE(pipe) << pipe.error().to_string();
  // "nolt-log-postgresql" is longer than Linux allows: the name is cut, the start goes on.
  EXPECT_EQ(threads_named("nolt-log-postgr"), 1);
  supervisor::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "echo out; echo err >&2"};
  c.fds = {{pipe->stdout_fd.get(), 1}, {pipe->stderr_fd.get(), 2}};
  auto child = spawn_child(c);
  ASSERT_TRUE(child);
  // The parent's copies of the writing ends go, or the thread would wait for ever.
  pipe->stdout_fd.reset();
  pipe->stderr_fd.reset();
  ::waitpid(*child->pid(), nullptr, 0);
  EXPECT_TRUE(eventually([] { return threads_named("nolt-log-postgr") == 0; }));
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "out\nerr\n");
}

TEST(ComponentLog, SupervisorOutputGoesIntoItsLog) {
  test::TempDir dir;
  const std::string log = dir / "supervisor.log";
  dir.write("supervisor.log", "earlier\n");
  pid_t pid = ::fork();
  if (pid == 0) {
    // In a child of its own: descriptors 1 and 2 of this process change for good.
    if (!supervisor::redirect_supervisor_output(log)) _exit(2);
    std::printf("to stdout\n");
    std::fflush(stdout);
    std::fprintf(stderr, "to stderr\n");
    // The copy thread is detached: stay until it has carried both lines.
    for (int i = 0; i < 500; ++i) {
      struct stat st {};
      if (::stat(log.c_str(), &st) == 0 && st.st_size == 8 + 20) _exit(0);
      std::this_thread::sleep_for(10ms);
    }
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "earlier\nto stdout\nto stderr\n");
}

// A failing supervisor prints its error and exits at once: the line must be in the log by the
// time its parent sees the exit.
TEST(ComponentLog, SupervisorOutputIsInItsLogWhenItExits) {
  test::TempDir dir;
  const std::string log = dir / "supervisor.log";
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    const std::string line = "last words " + std::to_string(i) + "\n";
    expected += line;
    pid_t pid = ::fork();
    if (pid == 0) {
      if (!supervisor::redirect_supervisor_output(log)) _exit(2);
      std::fputs(line.c_str(), stderr);
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0);
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(text, expected) << "exit " << i;
  }
}

}  // namespace
}  // namespace nolt_local
