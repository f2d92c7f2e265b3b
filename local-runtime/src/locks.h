// Advisory whole-file locks (flock) on the lock files of the state root. A lock lives as long
// as an open descriptor of the file that took it, also across fork and exec, so every descriptor
// is close-on-exec unless handed on on purpose. Lock files hold no data, are created 0600 and
// are never removed. NFS is refused: a lock there could not pass to the supervisor.
#pragma once

#include <functional>
#include <variant>

#include "common/core/error.h"
#include "common/core/unique_fd.h"
#include "local-runtime/src/paths.h"

namespace nolt_local {

// The file-system type of an open descriptor (statfs f_type), or the errno.
using FsTypeProbe = std::function<std::expected<long, int>(int fd)>;
std::expected<long, int> fstatfs_type(int fd);

inline constexpr long kNfsMagic = 0x6969;

struct LockBusy {};
using LockAttempt = std::variant<nolt::UniqueFd, LockBusy>;

nolt::Result<nolt::UniqueFd> open_lock_file(const std::string& path,
                                            const FsTypeProbe& fs_type = fstatfs_type);
// Without waiting: the locked descriptor, busy (nothing kept), or an error.
nolt::Result<LockAttempt> try_lock_file(const std::string& path,
                                        const FsTypeProbe& fs_type = fstatfs_type);
// runtime.lock; busy is the error "local runtime is already being supervised or started".
nolt::Result<nolt::UniqueFd> take_runtime_lock(const ManagedRoots& roots,
                                               const FsTypeProbe& fs_type = fstatfs_type);
// Probes: true only when another open file description holds the lock; errors answer false.
bool runtime_lock_busy(const ManagedRoots& roots, const FsTypeProbe& fs_type = fstatfs_type);
bool start_lock_busy(const ManagedRoots& roots, const FsTypeProbe& fs_type = fstatfs_type);

std::string runtime_lock_path(const ManagedRoots& roots);
std::string start_lock_path(const ManagedRoots& roots);

nolt::Result<void> set_cloexec(int fd);

}  // namespace nolt_local
