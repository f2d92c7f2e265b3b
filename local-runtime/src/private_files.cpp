/*
 * Checks, creates, removes and syncs the private entries of the local runtime. A check combines an
 * lstat of the entry itself with a comparison of the path to its canonical form, so a link is
 * caught both at the end of the path and in its parents. Creation and removal run these checks
 * around each change and then sync the parent directory, so that the changed entry survives a
 * crash. Failures return at once and undo nothing.
 */
#include "local-runtime/src/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "common/core/os_error.h"
#include "common/core/path.h"
#include "common/core/unique_fd.h"
#include "common/core/utf8.h"

namespace nolt_local {
namespace {

using nolt::Result;

std::unexpected<nolt::Error> os_failure(int err, std::string message) {
  return std::unexpected(nolt::os_error(err).context(std::move(message)));
}

// The checks of a private entry after its symlink refusal: it exists, has the right type, is the
// current user's and grants nobody else access; read without following a final link.
Result<void> check_private_entry(const std::string& path, bool directory) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return os_failure(
        errno, fmt::format("inspect private {} {}", directory ? "directory" : "file", shown(path)));
  }
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return nolt::fail("{} is not a {}", shown(path), directory ? "directory" : "regular file");
  }
  if (st.st_uid != ::geteuid())
    return nolt::fail("{} is not owned by the current user", shown(path));
  // Mode 0750 leaves 0050 under the mask and is refused; 0700 and 0600 leave 0.
  if ((st.st_mode & 0077) != 0) return nolt::fail("{} grants group or other access", shown(path));
  // The lstat above judges only the last component; this comparison catches a symbolic link in a
  // parent.
  return resolve_private_path(path);
}

}  // namespace

std::string shown(const std::string& path) {
  return nolt::utf8::lossy(path);
}

std::expected<std::string, int> canonical_path(const std::string& path) {
  // With a null buffer realpath allocates the result, which is why it is copied and freed here. It
  // fails when the path does not exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<void> refuse_symlink(const std::string& path) {
  struct stat st {};
  // A path that cannot be inspected, such as a missing one, passes: only a link that is really
  // there is refused.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return nolt::fail("refusing symlinked path {}", shown(path));
  }
  return {};
}

Result<void> check_private_dir(const std::string& path) {
  return check_private_entry(path, true);
}
Result<void> check_private_file(const std::string& path) {
  return check_private_entry(path, false);
}

Result<void> resolve_private_path(const std::string& path) {
  auto canonical = canonical_path(path);
  if (!canonical) {
    return os_failure(canonical.error(), fmt::format("resolve private path {}", shown(path)));
  }
  if (!nolt::path::same_path(*canonical, path)) {
    return nolt::fail("{} resolves through a symlink to {}", shown(path), shown(*canonical));
  }
  return {};
}

Result<void> create_private_dir(const std::string& path) {
  if (!path.starts_with('/')) return nolt::fail("private directory must be an absolute path");
  auto parent = nolt::path::parent(path);
  struct stat st {};
  // stat follows links, so a link to an existing directory also takes this branch and is then
  // refused by the lstat in check_private_dir.
  if (::stat(path.c_str(), &st) == 0) {
    NOLT_TRY(check_private_dir(path));
    if (!parent) return nolt::fail("private directory has no parent");
    // Synced even though nothing was created now, since an earlier run may have made the directory
    // and stopped before its sync.
    return sync_directory(*parent);
  }
  if (!parent) return nolt::fail("private directory has no parent");
  // Missing ancestors are created first, from the top down, each with mode 0700. An ancestor that
  // already exists need not be private itself, but the next line requires it to be free of links.
  if (::stat(parent->c_str(), &st) != 0) NOLT_TRY(create_private_dir(*parent));
  NOLT_TRY(resolve_private_path(*parent));
  if (::mkdir(path.c_str(), 0700) == 0) {
    NOLT_TRY(sync_directory(*parent));
  } else if (errno != EEXIST) {
    return os_failure(errno, fmt::format("create private directory {}", shown(path)));
  }
  // EEXIST from mkdir means that something appeared at the path after the stat, so the entry is
  // checked here whoever made it.
  return check_private_dir(path);
}

Result<bool> remove_private_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return os_failure(errno, fmt::format("inspect private file {}", shown(path)));
  }
  // Only a regular file that passes the private checks is unlinked; a link or a file with mode
  // 0644 is left in place with an error.
  NOLT_TRY(check_private_file(path));
  if (::unlink(path.c_str()) != 0) {
    return os_failure(errno, fmt::format("remove private file {}", shown(path)));
  }
  auto parent = nolt::path::parent(path);
  if (!parent) return nolt::fail("private file has no parent");
  NOLT_TRY(sync_directory(*parent));
  return true;
}

Result<void> check_confined_file(const std::string& base, const std::string& file) {
  // This check also proves that base is its own canonical form, which the prefix comparison below
  // relies on.
  NOLT_TRY(check_private_dir(base));
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    return os_failure(errno, fmt::format("inspect confined file {}", shown(file)));
  }
  if (!S_ISREG(st.st_mode)) return nolt::fail("{} is not a regular file", shown(file));
  // The last component must be a regular file, but a parent may be a link as long as the resolved
  // path stays below base. Owner and mode of the file are not checked.
  auto canonical = canonical_path(file);
  if (!canonical) {
    return os_failure(canonical.error(), fmt::format("resolve confined file {}", shown(file)));
  }
  if (!nolt::path::starts_with(*canonical, base)) {
    return nolt::fail("{} resolves outside {} to {}", shown(file), shown(base), shown(*canonical));
  }
  return {};
}

Result<void> sync_directory(const std::string& path) {
  nolt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_failure(errno, fmt::format("open directory {} for sync", shown(path)));
  if (::fsync(fd.get()) != 0)
    return os_failure(errno, fmt::format("sync directory {}", shown(path)));
  return {};
}

}  // namespace nolt_local
