// The spawn primitive's pre-exec step, the readiness channel and the exit-status texts.
#include "local-runtime/src/supervisor/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/core/os_error.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/supervisor/child.h"
#include "local-runtime/src/supervisor/readiness.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

// Checks the supervisor's spawn, readiness and exit-status helpers against the real kernel.
// Spawned programs are judged by what they report: the probe writes its descriptors and signal
// masks to a file, and device:inode pairs gathered here beforehand tell which open file reached
// which number. The readiness cases use a socket pair with both ends in this one process, so
// writing comes before reading. The exit-status cases need no process, as they feed in raw wait
// statuses.
std::string identity_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return fmt::format("{}:{}", st.st_dev, st.st_ino);
}

// Moves `fd` onto `number` (close-on-exec, as the runtime's own descriptors are).
int park(int fd, int number) {
  // dup3 fails when both numbers are equal and silently closes whatever was open on the target, so
  // the target must differ from the source and be free.
  EXPECT_EQ(::dup3(fd, number, O_CLOEXEC), number);
  ::close(fd);
  return number;
}

TEST(PreExec, CrosswiseSourcesStraySocketMaskAndSigpipe) {
  test::TempDir dir;
  // The lock sits on 191 and must go to 190; the readiness end sits on 190 and must go to 191:
  // a plain dup2 in order would destroy one of them.
  int lock = park(::open(dir.write("runtime.lock", "").c_str(), O_RDWR | O_CLOEXEC), 191);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int readiness = park(pair[1], 190);
  // A listener already on its target, close-on-exec as every inherited listener is.
  int listener = park(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), 200);
  // A socket opened without close-on-exec (as Asio opens them) must not reach the child.
  int stray = ::socket(AF_UNIX, SOCK_STREAM, 0);
  int out = ::open(dir.write("out", "").c_str(), O_WRONLY | O_CLOEXEC);
  // Taken before the spawn, while the sources still sit on their own numbers.
  const std::string lock_id = identity_of(lock), ready_id = identity_of(readiness),
                    listener_id = identity_of(listener), stray_id = identity_of(stray);

  // A blocked mask and an ignored signal both survive exec, so setting them here shows that the
  // spawn step resets them in the child.
  sigset_t block, old;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);

  supervisor::Command c;
  c.program = NOLT_SPAWN_PROBE;
  // Pairs of source and target; the first makes the probe's stdout the file read back below.
  c.fds = {{out, 1}, {lock, 190}, {readiness, 191}, {listener, 200}};
  auto child = spawn_child(c);
  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(child) << child.error().to_string();
  int raw = 0;
  ASSERT_EQ(::waitpid(*child->pid(), &raw, 0), *child->pid());
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);

  std::map<int, std::string> fds;
  std::string blocked, ignored;
  std::istringstream lines(test::drain(::open((dir / "out").c_str(), O_RDONLY)));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("fd ")) {
      std::istringstream f(line.substr(3));
      int n;
      std::string id;
      f >> n >> id;
      fds[n] = id;
    }
    // Both labels are seven characters long, so substr(7) leaves the hexadecimal mask.
    if (line.starts_with("SigBlk:")) blocked = line.substr(7);
    if (line.starts_with("SigIgn:")) ignored = line.substr(7);
  }
  EXPECT_EQ(fds.at(190), lock_id);
  EXPECT_EQ(fds.at(191), ready_id);
  EXPECT_EQ(fds.at(200), listener_id);
  std::set<int> numbers;
  for (const auto& [n, id] : fds) {
    numbers.insert(n);
    EXPECT_NE(id, stray_id) << "the stray socket arrived on " << n;
  }
  for (int n : numbers) EXPECT_TRUE(n <= 2 || n == 190 || n == 191 || n == 200) << n;
  // The mask is hex digits after a tab; nothing but zeros means no signal is blocked.
  EXPECT_EQ(blocked.find_first_not_of("\t 0"), std::string::npos) << blocked;
  // SIGPIPE is signal 13: bit 12 of the ignored mask.
  unsigned long long ign = std::stoull(ignored, nullptr, 16);
  EXPECT_EQ(ign & (1ULL << (SIGPIPE - 1)), 0u) << ignored;
  for (int fd : {lock, readiness, listener, stray, out, pair[0]}) ::close(fd);
}

TEST(PreExec, ExecFailureIsTheParentsError) {
  supervisor::Command c;
  c.program = "/nonexistent/program";
  auto child = spawn_child(c);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().to_string(), "No such file or directory (os error 2)");
}

TEST(FixedFd, AlreadyOnTargetSurvivesExec) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // A dup2 onto the same number changes nothing and would leave close-on-exec set, so the flag has
  // to be cleared separately.
  ASSERT_EQ(supervisor::dup_to_fixed_fd(fd, fd), 0);
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
}

TEST(ExitStatusText, Forms) {
  struct Case {
    int raw;
    std::string text;
  } cases[] = {
      {3 << 8, "exit status: 3"},
      {0, "exit status: 0"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
  };
  // A raw status holds the exit code in its second byte and the signal in the low seven bits, with
  // 0x80 marking a core dump: 3 << 8 reads as exit 3, and 11 | 0x80 as signal 11 with a core.
  for (const auto& c : cases) EXPECT_EQ(format_exit_status(supervisor::ExitStatus{c.raw}), c.text);
}

struct Pair {
  nolt::UniqueFd launcher, supervisor;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    launcher.reset(fds[0]);
    supervisor.reset(fds[1]);
  }
};

TEST(Readiness, Lines) {
  // An empty `sent` goes through write_ready_message, "-" sends nothing, and other texts are sent
  // raw. Column 11 in the last case is the closing brace of the 11-character record.
  struct Case {
    std::string name, sent;
    std::string result;  // "ok|detail" or the error text
  } cases[] = {
      {"written by the writer", "", "1|local stack is ready"},
      {"no final newline", R"({"ok":false,"detail":"x"})", "0|x"},
      {"long line", R"({"ok":true,"detail":")" + std::string(100000, 'y') + "\"}\n",
       "1|" + std::string(100000, 'y')},
      {"dies before writing", "-", "supervisor exited without a readiness result"},
      {"not a record", "{\"ok\":true}\n",
       "parse supervisor readiness result: missing field `detail` at line 1 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (c.sent.empty()) {
      ASSERT_TRUE(
          supervisor::write_ready_message(p.supervisor.get(), {true, "local stack is ready"}));
    } else if (c.sent != "-") {
      // Nobody reads yet, so the long line has to fit in the socket's buffer or this write would
      // block.
      ASSERT_TRUE(write_all(p.supervisor.get(), c.sent));
    }
    // The writer leaves its descriptor open; the reader sees the end only when it closes.
    p.supervisor.reset();
    auto r = supervisor::read_ready_message(std::move(p.launcher));
    std::string got = r ? fmt::format("{}|{}", r->ok ? 1 : 0, r->detail) : r.error().to_string();
    EXPECT_EQ(got, c.result);
  }
}

TEST(Readiness, WriteAfterTheLauncherLeftIsAnError) {
  Pair p;
  p.launcher.reset();
  auto r = supervisor::write_ready_message(p.supervisor.get(), {true, "local stack is ready"});
  ASSERT_FALSE(r) << "no SIGPIPE, no success";
  EXPECT_EQ(r.error().to_string(), nolt::os_error(EPIPE).to_string());
}

TEST(Readiness, TimeoutIsTheBareSystemError) {
  Pair p;
  // 50,000 microseconds, or 50 ms. The supervisor end stays open and silent, so the read ends by
  // timeout with EAGAIN, not by end of stream.
  timeval tv{0, 50000};
  ASSERT_EQ(::setsockopt(p.launcher.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  auto r = supervisor::read_ready_message(std::move(p.launcher));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Resource temporarily unavailable (os error 11)");
}

}  // namespace
}  // namespace nolt_local
