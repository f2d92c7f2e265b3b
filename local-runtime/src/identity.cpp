/*
 * Keeps one UUID per data root and settles which process creates it when several start together.
 * ensure_installation_uuid clears the temporary name, lists the root, then either reads the
 * existing file or writes a temporary and hard-links it to the final name. Each successful path
 * ends in read_installation_uuid, so the answer comes from the published file and not from memory.
 * The content is synced before the link, and the directory before the temporary name goes.
 */
#include "local-runtime/src/identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/core/env.h"
#include "common/core/os_error.h"
#include "common/core/unique_fd.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/private_files.h"

namespace nolt_local {
namespace {

using nolt::Result;

Result<std::vector<std::string>> list_entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(nolt::last_os_error());
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure, so errno is cleared before each call to
    // tell the two apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // closedir may change errno, so readdir's outcome is saved first.
  int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(nolt::os_error(err));
  return names;
}

// A racer may already have removed it.
Result<void> remove_temporary(const std::string& path, const char* message) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(nolt::last_os_error().context(message));
  return {};
}

}  // namespace

std::string installation_uuid_path(const ManagedRoots& roots) {
  return join_path(roots.data, "installation.uuid");
}

Result<Uuid> ensure_installation_uuid(const ManagedRoots& roots) {
  const std::string path = installation_uuid_path(roots);
  const std::string temporary = join_path(roots.data, ".installation.uuid.tmp");
  // A temporary left by an interrupted run would otherwise count as data in the listing below and
  // block creation.
  NOLT_TRY(remove_private_file(temporary));
  std::vector<std::string> entries = NOLT_TRY(list_entries(roots.data));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // The UUID file must stand alone here: one other entry in the root makes this call fail, even
    // when the UUID itself is readable.
    for (const std::string& name : entries) {
      if (name != "installation.uuid") {
        return nolt::fail(
            "data exists without a runtime manifest; refusing to assign current runtime metadata");
      }
    }
    return read_installation_uuid(path);
  }
  if (!entries.empty()) {
    return nolt::fail(
        "data exists without an installation UUID; refusing to create a replacement identity");
  }
  NOLT_TRY(refuse_symlink(path));
  Uuid uuid = NOLT_TRY(new_random_uuid());
  {
    nolt::UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
      return std::unexpected(nolt::last_os_error().context("create temporary installation UUID"));
    NOLT_TRY(write_all(fd.get(), to_string(uuid) + "\n"));
    if (::fsync(fd.get()) != 0) {
      return std::unexpected(nolt::last_os_error().context("sync installation UUID"));
    }
  }
  // link fails with EEXIST when the name is taken, where rename would replace the winner's UUID.
  if (::link(temporary.c_str(), path.c_str()) == 0) {
    NOLT_TRY(sync_directory(roots.data));
    NOLT_TRY(remove_temporary(temporary, "remove published installation UUID temporary"));
    NOLT_TRY(sync_directory(roots.data));
    // The temporary name is shared: a racer may have replaced our file under it before the
    // link, so the identity is what was published, not what this call wrote.
    return read_installation_uuid(path);
  }
  // ENOENT means the temporary vanished, as when another process ran the cleanup at the top; if
  // the final name exists by now, its UUID is adopted.
  if (errno == EEXIST || (errno == ENOENT && ::access(path.c_str(), F_OK) == 0)) {
    NOLT_TRY(remove_temporary(temporary, "remove raced installation UUID temporary"));
    NOLT_TRY(sync_directory(roots.data));
    return read_installation_uuid(path);
  }
  return std::unexpected(nolt::last_os_error().context("publish installation UUID"));
}

Result<Uuid> read_installation_uuid(const std::string& path) {
  NOLT_TRY(refuse_symlink(path));
  auto text = read_whole_file(path);
  if (!text || !nolt::env::is_valid_utf8(*text)) {
    nolt::Error cause = text ? nolt::Error("stream did not contain valid UTF-8") : text.error();
    return std::unexpected(std::move(cause).context("read installation UUID {}", shown(path)));
  }
  // Trimming drops the newline that ensure_installation_uuid writes after the UUID.
  auto uuid = parse_uuid_text(nolt::env::trim_unicode_space(*text));
  if (!uuid) return std::unexpected(std::move(uuid).error().context("parse installation UUID"));
  return *uuid;
}

}  // namespace nolt_local
