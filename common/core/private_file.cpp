#include "common/core/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "common/core/os_error.h"
#include "common/core/unique_fd.h"
#include "common/core/path.h"

namespace nolt {
namespace {

Result<void> check_directory(const std::string& dir, std::string_view label) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) < 0) {
    return std::unexpected(last_os_error().context("inspect {} directory {}", label, dir));
  }
  auto refuse = [&] { return fail("{} directory is not a private canonical directory", label); };
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return refuse();
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) return std::unexpected(last_os_error());
  if (!path::same_path(resolved, dir)) return refuse();
  return {};
}

Result<void> check_file(const struct stat& st, std::string_view label, size_t limit) {
  if (!S_ISREG(st.st_mode)) return fail("{} path is not a regular file", label);
  if (st.st_uid != ::geteuid()) return fail("{} file is not owned by the current user", label);
  if ((st.st_mode & 077) != 0) return fail("{} file grants group or other access", label);
  if (static_cast<size_t>(st.st_size) > limit) return fail("{} file is too large", label);
  return {};
}

Result<std::string> read_checked(const std::string& path, std::string_view label, size_t limit) {
  auto read_error = [&](int err) {
    return std::unexpected(os_error(err).context("read {} file", label));
  };
  // O_NONBLOCK: a FIFO put in place of the file must not hang the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ELOOP) return fail("{} path is not a regular file", label);
    return read_error(errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) < 0) return read_error(errno);
  NOLT_TRY(check_file(st, label, limit));

  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_error(errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > limit) return fail("{} file is too large", label);  // grew meanwhile
  }
  return data;
}

}  // namespace

Result<std::string> read_private_file(const std::string& file, std::string_view label,
                                      size_t limit) {
  auto dir = path::parent(file);
  if (!dir) return fail("{} path has no parent", label);
  NOLT_TRY(check_directory(*dir, label));

  struct stat st;
  if (::lstat(file.c_str(), &st) < 0) {
    return std::unexpected(last_os_error().context("inspect {} file {}", label, file));
  }
  NOLT_TRY(check_file(st, label, limit));
  char resolved[PATH_MAX];
  if (::realpath(file.c_str(), resolved) == nullptr) return std::unexpected(last_os_error());
  if (!path::same_path(resolved, file)) return fail("{} path resolves through a symlink", label);
  return read_checked(file, label, limit);
}

}  // namespace nolt
