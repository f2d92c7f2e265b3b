/*
 * Takes and probes exclusive flock locks on files in the state root. Each attempt goes through
 * open_lock_file, which refuses symlinks and NFS, and then try_lock_file, which does not wait;
 * take_runtime_lock and the busy probes differ in how they report the outcome. The returned
 * descriptor is the lock, so a caller must keep it open for as long as it needs the lock.
 */
#include "local-runtime/src/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/vfs.h>

#include "common/core/os_error.h"
#include "local-runtime/src/private_files.h"

namespace nolt_local {
namespace {

// Probing really takes a free lock and drops it with the descriptor on return, so another attempt
// in that moment finds it busy. It also creates a lock file that is absent.
bool lock_busy(const std::string& path, const FsTypeProbe& fs_type) {
  auto attempt = try_lock_file(path, fs_type);
  return attempt && std::holds_alternative<LockBusy>(*attempt);
}

}  // namespace

std::expected<long, int> fstatfs_type(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return std::unexpected(errno);
  return static_cast<long>(st.f_type);
}

std::string runtime_lock_path(const ManagedRoots& roots) {
  return join_path(roots.state, "runtime.lock");
}
std::string start_lock_path(const ManagedRoots& roots) {
  return join_path(roots.state, "start.lock");
}

nolt::Result<nolt::UniqueFd> open_lock_file(const std::string& path, const FsTypeProbe& fs_type) {
  NOLT_TRY(refuse_symlink(path));
  // O_NOFOLLOW still refuses a symlink put in place after the check above. O_CLOEXEC at open
  // leaves no gap in which another thread's fork and exec could inherit the descriptor.
  nolt::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(nolt::last_os_error().context("open {}", shown(path)));
  // The probe asks about the open descriptor, not the path, so the answer concerns the very file
  // that will be locked.
  auto type = fs_type(fd.get());
  if (!type) {
    return nolt::fail("inspect lock filesystem: {}", nolt::os_error(type.error()).to_string());
  }
  if (*type == kNfsMagic) {
    return nolt::fail(
        "{} is on NFS, where the lock cannot pass to the supervisor, so two stacks could share "
        "one data directory; set NOLT_LOCAL_ROOT to a local disk",
        shown(path));
  }
  return fd;
}

nolt::Result<LockAttempt> try_lock_file(const std::string& path, const FsTypeProbe& fs_type) {
  nolt::UniqueFd fd = NOLT_TRY(open_lock_file(path, fs_type));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return LockAttempt(std::move(fd));
  // The lock belongs to the open file description, so a second attempt within the same process is
  // busy as well.
  if (errno == EWOULDBLOCK) return LockAttempt(LockBusy{});
  return std::unexpected(nolt::last_os_error().context("lock {}", shown(path)));
}

nolt::Result<nolt::UniqueFd> take_runtime_lock(const ManagedRoots& roots,
                                               const FsTypeProbe& fs_type) {
  auto attempt = try_lock_file(runtime_lock_path(roots), fs_type);
  if (!attempt) return std::unexpected(std::move(attempt).error());
  auto* fd = std::get_if<nolt::UniqueFd>(&*attempt);
  if (!fd) return nolt::fail("local runtime is already being supervised or started");
  return std::move(*fd);
}

bool runtime_lock_busy(const ManagedRoots& roots, const FsTypeProbe& fs_type) {
  return lock_busy(runtime_lock_path(roots), fs_type);
}
bool start_lock_busy(const ManagedRoots& roots, const FsTypeProbe& fs_type) {
  return lock_busy(start_lock_path(roots), fs_type);
}

nolt::Result<void> set_cloexec(int fd) {
  // The flags are read first so that setting FD_CLOEXEC keeps the others.
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
    return std::unexpected(nolt::last_os_error());
  }
  return {};
}

}  // namespace nolt_local
