/*
 * Produces a verified archive in the downloads directory by the cheapest route that works.
 * download_artifact tries the cached file, then a complete partial file through
 * recover_partial_download, and last the network through fetch_into_partial. Both later routes
 * publish alike: check length and digest, sync the file, rename it to its final name, sync the
 * directory. The final name is therefore only given to content that has already matched the
 * catalog entry.
 */
#include "local-runtime/src/install/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "common/core/os_error.h"
#include "common/core/path.h"
#include "common/core/unique_fd.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/install/exact_fetch.h"
#include "local-runtime/src/install/sha256_file.h"
#include "local-runtime/src/private_files.h"

namespace nolt_local::install {
namespace {

using nolt::Error;
using nolt::Result;

// The cached archive is good when its length and digest match.
Result<bool> cached_archive_good(const std::string& final, const ResolvedArtifact& artifact) {
  struct stat st {};
  if (::stat(final.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(nolt::last_os_error());
  }
  if (!S_ISREG(st.st_mode)) return false;
  // Comparing the length first spares hashing a large file that cannot match.
  if (static_cast<uint64_t>(st.st_size) != artifact.size) return false;
  std::string digest = NOLT_TRY(sha256_file(final));
  return digest == artifact.sha256;
}

// The flush makes the line visible before a long transfer starts.
void say(const DownloadOptions& options, const std::string& line) {
  std::ostream& out = options.progress ? *options.progress : std::cerr;
  out << line << '\n';
  out.flush();
}

nolt::asio::awaitable<Result<void>> fetch_into_partial(const std::string& partial,
                                                       const std::string& final,
                                                       const std::string& dir,
                                                       const ResolvedArtifact& artifact,
                                                       const DownloadOptions& options) {
  // The response is obtained before the partial file is created, so a refused URL or a wrong
  // stated length leaves nothing on disk.
  NOLT_CO_LET(response, get_exact(artifact.url, artifact.size, options.https));
  // O_EXCL needs the partial name to be free, which recover_partial_download has ensured by
  // renaming or removing any earlier file. An error after this point leaves the partial for the
  // next run to judge.
  nolt::UniqueFd fd(
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) co_return os_failure("create temporary download");
  NOLT_CO_LET(written, write_exact_body(*response, artifact.size, fd.get()));
  const std::string& digest = written;
  if (digest != artifact.sha256) {
    co_return nolt::fail("{} SHA-256 mismatch: expected {}, got {}", artifact.filename,
                         artifact.sha256, digest);
  }
  // Syncing before the rename keeps a crash from leaving the final name on incomplete data.
  if (::fsync(fd.get()) != 0) co_return os_failure("sync verified download");
  fd.reset();
  if (::rename(partial.c_str(), final.c_str()) != 0)
    co_return os_failure("publish verified download");
  co_return sync_directory(dir);
}

}  // namespace

Result<bool> recover_partial_download(const std::string& partial, const std::string& final,
                                      const ResolvedArtifact& artifact) {
  struct stat st {};
  if (::lstat(partial.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return os_failure("inspect partial artifact download");
  }
  NOLT_TRY(check_private_file(partial));
  if (::stat(partial.c_str(), &st) != 0) return std::unexpected(nolt::last_os_error());
  // The size test short-circuits the hash: with 40 bytes on disk of an expected 100, the file is
  // removed unread and the caller downloads from the start.
  bool complete = static_cast<uint64_t>(st.st_size) == artifact.size &&
                  NOLT_TRY(sha256_file(partial)) == artifact.sha256;
  if (!complete) {
    NOLT_TRY(remove_private_file(partial));
    return false;
  }
  {
    // The run that wrote this file may have stopped before its own fsync, so the data is synced
    // again before it is published.
    nolt::UniqueFd fd(::open(partial.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || ::fsync(fd.get()) != 0) return os_failure("sync recovered artifact download");
  }
  if (::rename(partial.c_str(), final.c_str()) != 0) {
    return os_failure("recover verified artifact download");
  }
  auto dir = nolt::path::parent(partial);
  if (!dir) return nolt::fail("partial download has no parent");
  NOLT_TRY(sync_directory(*dir));
  return true;
}

// `roots` and `artifact` are held by reference across suspensions and must outlive the awaitable;
// `options` is copied into the coroutine, so the default argument is fine.
nolt::asio::awaitable<Result<std::string>> download_artifact(const ManagedRoots& roots,
                                                             const ResolvedArtifact& artifact,
                                                             DownloadOptions options) {
  const std::string dir = downloads_dir(roots);
  const std::string final = join_path(dir, artifact.filename);
  const std::string partial = join_path(dir, "." + artifact.filename + ".partial");
  // The stat calls below follow symbolic links, so links are refused first.
  NOLT_CO_TRY(refuse_symlink(final));
  NOLT_CO_TRY(refuse_symlink(partial));

  if (NOLT_CO_TRY(cached_archive_good(final, artifact))) {
    NOLT_CO_TRY(check_private_file(final));
    NOLT_CO_TRY(remove_private_file(partial));
    co_return final;
  }
  // The file exists but failed the size or digest test, so it makes way for a fresh copy.
  if (struct stat st{}; ::stat(final.c_str(), &st) == 0) {
    if (auto r = remove_private_file(final); !r) {
      co_return std::unexpected(std::move(r).error().context("remove invalid cached archive"));
    }
  }
  if (NOLT_CO_TRY(recover_partial_download(partial, final, artifact))) co_return final;

  say(options, fmt::format("downloading {} {}", artifact.product, artifact.version));
  NOLT_CO_CHECK(fetch_into_partial(partial, final, dir, artifact, options));
  say(options, fmt::format("verified {} ({} bytes)", artifact.filename, artifact.size));
  co_return final;
}

}  // namespace nolt_local::install
