/*
 * Takes and probes the lock files of an installation from this process and from forked children,
 * and checks who finds them busy. Further cases cover the files a probe leaves behind, and
 * refusals on NFS, symlinks and missing directories, down to the exact error text. A lock lives as
 * long as its descriptor, so the tests steer contention through scopes and child processes. Each
 * test that locks has its own temporary directory.
 */
#include "local-runtime/src/locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>

#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

using test::TempDir;

struct Fixture {
  TempDir dir;
  // The second root, which holds the lock files, is the temporary directory itself, so it exists
  // without any set-up.
  ManagedRoots roots{dir / "data", dir.path(), dir / "cache"};
};

// A child process that holds runtime.lock until it is killed.
class ForkedHolder {
 public:
  // Returns only after the child has reported its attempt over the pipe, so the lock is already
  // held when a test goes on.
  explicit ForkedHolder(const ManagedRoots& roots) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      auto fd = take_runtime_lock(roots);
      char ok = fd ? 'y' : 'n';
      (void)!::write(p[1], &ok, 1);
      ::pause();
      // _exit skips the exit handlers and test teardown that the child inherited.
      _exit(0);
    }
    ::close(p[1]);
    // The parent's write end is closed by now, so a child that dies early gives end of file
    // instead of a read that hangs.
    char ok = 0;
    EXPECT_EQ(::read(p[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(p[0]);
  }
  ~ForkedHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

TEST(Locks, ForkedHolderMakesTheLockBusy) {
  Fixture f;
  {
    ForkedHolder holder(f.roots);
    EXPECT_TRUE(runtime_lock_busy(f.roots));
    auto r = take_runtime_lock(f.roots);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "local runtime is already being supervised or started");
  }
  // The destructor has reaped the child, so its descriptor is closed and the lock is free.
  EXPECT_FALSE(runtime_lock_busy(f.roots));
  EXPECT_TRUE(take_runtime_lock(f.roots));
}

TEST(Locks, SameProcessRetryIsBusyAndDescriptorsAreCloseOnExec) {
  Fixture f;
  auto fd = take_runtime_lock(f.roots);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  // A per-process record lock would be granted again here; this one must conflict even with its
  // own process.
  auto again = try_lock_file(runtime_lock_path(f.roots));
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<LockBusy>(*again));
  EXPECT_TRUE(runtime_lock_busy(f.roots));
}

TEST(Locks, ProbesKeepNothing) {
  Fixture f;
  EXPECT_FALSE(std::filesystem::exists(start_lock_path(f.roots)));
  EXPECT_FALSE(start_lock_busy(f.roots));
  struct stat st {};
  // The probe created the file in order to test it, so the file remains although the lock does
  // not.
  ASSERT_EQ(::stat(start_lock_path(f.roots).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing of the probe holds the lock: another process takes it at once.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto r = try_lock_file(start_lock_path(f.roots));
    // A failed expectation in the child would not reach the parent, so the exit status carries the
    // answer.
    _exit(r && std::holds_alternative<nolt::UniqueFd>(*r) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Probe errors answer false: a directory in place of the lock file.
  ::mkdir(runtime_lock_path(f.roots).c_str(), 0700);
  EXPECT_FALSE(runtime_lock_busy(f.roots));
}

TEST(Locks, RefusalsAndInjectedFileSystems) {
  Fixture f;
  const std::string path = runtime_lock_path(f.roots);
  FsTypeProbe nfs = [](int) -> std::expected<long, int> { return kNfsMagic; };
  FsTypeProbe broken = [](int) -> std::expected<long, int> { return std::unexpected(EIO); };
  auto r = try_lock_file(path, nfs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            path +
                " is on NFS, where the lock cannot pass to the supervisor, so two stacks could "
                "share one data directory; set NOLT_LOCAL_ROOT to a local disk");
  // A refusal is not a busy lock, so the probe answers false.
  EXPECT_FALSE(runtime_lock_busy(f.roots, nfs));
  EXPECT_EQ(take_runtime_lock(f.roots, broken).error().to_string(),
            "inspect lock filesystem: Input/output error (os error 5)");

  std::filesystem::remove(path);
  std::filesystem::create_symlink(f.dir / "elsewhere", path);
  EXPECT_EQ(try_lock_file(path).error().to_string(), "refusing symlinked path " + path);
  // The link dangles, so opening through it with creation would have made this file.
  EXPECT_FALSE(std::filesystem::exists(f.dir / "elsewhere"));
  EXPECT_EQ(open_lock_file(f.dir / "no/such/dir.lock").error().to_string(),
            "open " + (f.dir / "no/such/dir.lock") + ": No such file or directory (os error 2)");
}

TEST(Locks, SetCloexec) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_TRUE(set_cloexec(fd));
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ::close(fd);
  // The number is closed and nothing has reused it.
  EXPECT_EQ(set_cloexec(fd).error().to_string(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace nolt_local
