/*
 * Brings the pinned database binaries and their manifest into place below the managed roots.
 * ensure_installed picks the catalog for the current platform; ensure_installed_from prepares the
 * directories, takes the install lock and answers the existing manifest when both binaries are
 * there, and otherwise takes the runtime lock and runs install_runtime. Each product then goes
 * through download, staging, check, sync and rename, while one already in place is rechecked
 * without a download. A run that stopped between the two products therefore continues with the
 * second one next time.
 */
#include "local-runtime/src/install/install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/core/os_error.h"
#include "common/core/path.h"
#include "local-runtime/src/commands/cli.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/identity.h"
#include "local-runtime/src/install/extract.h"
#include "local-runtime/src/install/sha256_file.h"
#include "local-runtime/src/locks.h"
#include "local-runtime/src/ports.h"
#include "local-runtime/src/private_files.h"
#include "local-runtime/src/supervisor/stale_launch.h"

namespace nolt_local::install {
namespace {

using nolt::Error;
using nolt::Result;
namespace asio = nolt::asio;

std::unexpected<Error> wrapped(Error e, std::string message) {
  return std::unexpected(std::move(e).context(std::move(message)));
}

// Follows symlinks, so a link to a regular file also counts; callers pass the path to
// check_confined_file afterwards. Any stat failure, not just a missing file, reads as false.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Version 17.5 gives "{parent}/.17.5.installing". The name is fixed per version so that the next
// run finds what an interrupted one left.
std::string staging_path(const std::string& parent, std::string_view version) {
  return join_path(parent, fmt::format(".{}.installing", version));
}

// A read-only descriptor is enough: fsync flushes the file's data whichever descriptor wrote it.
Result<void> sync_file(const std::string& path) {
  nolt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return std::unexpected(nolt::last_os_error());
  return {};
}

asio::awaitable<Result<void>> install_postgresql(const ManagedRoots& roots,
                                                 const ResolvedArtifact& pg,
                                                 const InstallOptions& options) {
  if (pg.format != ArtifactFormat::tar_gz_tree) {
    co_return nolt::fail("unexpected PostgreSQL archive format");
  }
  const std::string destination = postgresql_artifact_dir(roots, pg.version);
  const std::string binary = postgres_binary_path(roots, pg.version);
  auto parent = nolt::path::parent(destination);
  if (!parent) co_return nolt::fail("PostgreSQL destination has no parent");
  const std::string staging = staging_path(*parent, pg.version);
  // Comes before the check for an installed binary, so leftovers also go when there is nothing to
  // install.
  NOLT_CO_TRY(remove_stale_staging_dir(staging));
  // The binary appears at this path only through the rename of a complete, synced tree, so finding
  // it means that activation happened. It must still pass the confinement and version checks.
  if (is_regular_file(binary)) {
    NOLT_CO_TRY(check_confined_file(roots.state, binary));
    NOLT_CO_TRY(check_postgresql_version(binary, pg.version, options.version_limit));
    // An earlier run may have stopped after the rename but before its directory sync, so the sync
    // is repeated here.
    co_return sync_directory(*parent);
  }
  // The download precedes the staging directory, so a failed download leaves no staging behind.
  NOLT_CO_LET(archive, download_artifact(roots, pg, options.download));
  NOLT_CO_TRY(create_private_dir(*parent));
  if (auto r = create_private_dir(staging); !r) {
    co_return wrapped(std::move(r).error(), "create PostgreSQL extraction directory");
  }
  // Extracted one level below staging: activation can move "tree" as a whole, and what remains is
  // an empty directory that rmdir accepts.
  const std::string tree = join_path(staging, "tree");
  NOLT_CO_TRY(extract_tree_archive(archive, tree));
  const std::string staged_binary = join_path(tree, "bin/postgres");
  if (!is_regular_file(staged_binary)) {
    co_return nolt::fail("PostgreSQL archive did not contain bin/postgres");
  }
  // Runs the staged binary, so one of the wrong version stops the install before it can reach the
  // destination.
  NOLT_CO_TRY(check_postgresql_version(staged_binary, pg.version, options.version_limit));
  // Must precede the rename. Otherwise a crash could keep the new name but lose file contents, and
  // the next run would find a binary there and take the tree as installed.
  NOLT_CO_TRY(sync_directory_tree(tree));
  NOLT_CO_TRY(activate_artifact(tree, destination));
  co_return remove_empty_staging_dir(staging);
}

// Turns either accepted archive format into one synced, executable file at `staged`. The steps
// after the switch depend on their order: mode, trial run, digest, sync.
Result<void> stage_clickhouse_binary(const std::string& archive, const std::string& staged,
                                     const ResolvedArtifact& ch, const InstallOptions& options) {
  switch (ch.format) {
    case ArtifactFormat::tar_gz_tree:
      return nolt::fail("unexpected ClickHouse archive format");
    case ArtifactFormat::tar_gz_clickhouse:
      NOLT_TRY(extract_clickhouse_binary(archive, staged));
      break;
    case ArtifactFormat::executable: {
      std::error_code ec;
      // Copied rather than moved, so the downloaded file stays as it was.
      std::filesystem::copy_file(archive, staged, ec);
      if (ec) return nolt::fail("copy ClickHouse executable: {}", ec.message());
      break;
    }
  }
  // Both the trial run and the owner-execute test in verify_installed_clickhouse_digest need this
  // mode.
  if (::chmod(staged.c_str(), 0755) != 0) return std::unexpected(nolt::last_os_error());
  if (ch.format == ArtifactFormat::executable) {
    fmt::print(stderr, "preparing ClickHouse executable\n");
    NOLT_TRY(check_clickhouse_version(staged, ch.version, options.version_limit));
  }
  // Hashed after the trial run, so the digest covers the file as that run left it, which is also
  // what later runs compare against.
  NOLT_TRY(verify_installed_clickhouse_digest(staged, ch));
  return sync_file(staged);
}

// Same path as install_postgresql, but an installed binary is rechecked by its digest instead of
// by running it.
asio::awaitable<Result<void>> install_clickhouse(const ManagedRoots& roots,
                                                 const ResolvedArtifact& ch,
                                                 const InstallOptions& options) {
  const std::string destination = clickhouse_artifact_dir(roots, ch.version);
  const std::string binary = clickhouse_binary_path(roots, ch.version);
  auto parent = nolt::path::parent(destination);
  if (!parent) co_return nolt::fail("ClickHouse destination has no parent");
  const std::string staging = staging_path(*parent, ch.version);
  NOLT_CO_TRY(remove_stale_staging_dir(staging));
  if (is_regular_file(binary)) {
    NOLT_CO_TRY(check_confined_file(roots.state, binary));
    NOLT_CO_TRY(verify_installed_clickhouse_digest(binary, ch));
    co_return sync_directory(*parent);
  }
  NOLT_CO_LET(archive, download_artifact(roots, ch, options.download));
  NOLT_CO_TRY(create_private_dir(*parent));
  if (auto r = create_private_dir(staging); !r) {
    co_return wrapped(std::move(r).error(), "create ClickHouse extraction directory");
  }
  const std::string staged = join_path(staging, "clickhouse");
  NOLT_CO_TRY(stage_clickhouse_binary(archive, staged, ch, options));
  const std::string tree = join_path(staging, "tree");
  // Gives the single file a directory of its own, so that activate_artifact renames a directory
  // here too. The umask narrows the 0777.
  if (::mkdir(tree.c_str(), 0777) != 0) co_return std::unexpected(nolt::last_os_error());
  if (::rename(staged.c_str(), join_path(tree, "clickhouse").c_str()) != 0) {
    co_return std::unexpected(nolt::last_os_error());
  }
  // The file's contents were synced while staging; this makes its name inside "tree" durable
  // before the tree is activated.
  NOLT_CO_TRY(sync_directory(tree));
  NOLT_CO_TRY(activate_artifact(tree, destination));
  co_return remove_empty_staging_dir(staging);
}

}  // namespace

// The lock belongs to the returned descriptor and ends when that is closed, so the caller must
// keep it for as long as it needs the exclusion.
Result<nolt::UniqueFd> lock_installation(const ManagedRoots& roots) {
  auto fd = open_lock_file(install_lock_path(roots));
  if (!fd) return wrapped(std::move(fd).error(), "lock local-runtime installation");
  while (::flock(fd->get(), LOCK_EX) != 0) {
    // A signal can interrupt the wait; only other errors end it.
    if (errno != EINTR) return os_failure("lock local-runtime installation");
  }
  return std::move(*fd);
}

// False means a binary is missing and an install may fill the gap. A binary that is there but
// fails the confinement check is an error instead, so no install is attempted over it. Neither
// version nor digest is looked at here.
Result<bool> installed_binaries_present(const ManagedRoots& roots, const ArtifactPair& catalog) {
  const std::string pg = postgres_binary_path(roots, catalog.postgresql.version);
  const std::string ch = clickhouse_binary_path(roots, catalog.clickhouse.version);
  if (!is_regular_file(pg) || !is_regular_file(ch)) return false;
  NOLT_TRY(check_confined_file(roots.state, pg));
  NOLT_TRY(check_confined_file(roots.state, ch));
  return true;
}

Result<void> remove_stale_staging_dir(const std::string& path) {
  struct stat st {};
  // lstat examines the entry itself, so a symlink at this path is not followed. A missing entry is
  // success, the usual case after a completed run.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return os_failure("inspect artifact staging directory");
  }
  // Has to accept the path before remove_all deletes recursively below it.
  NOLT_TRY(check_private_dir(path));
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return nolt::fail("remove stale artifact staging directory: {}", ec.message());
  auto parent = nolt::path::parent(path);
  if (!parent) return nolt::fail("artifact staging directory has no parent");
  return sync_directory(*parent);
}

// rmdir refuses a directory that still has entries, so anything left beside the activated tree is
// reported, not deleted. If this step fails the artifact is already in place; the next run clears
// the staging directory and goes on with the installed binary.
Result<void> remove_empty_staging_dir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return os_failure("remove empty artifact staging directory");
  auto parent = nolt::path::parent(path);
  if (!parent) return nolt::fail("artifact staging directory has no parent");
  return sync_directory(*parent);
}

// Moves a finished tree to its final name in one rename, so the destination is either absent or
// whole. Both paths must be on one file system, which holds for staging directories made beside
// the destination.
Result<void> activate_artifact(const std::string& staged, const std::string& destination) {
  NOLT_TRY(refuse_symlink(destination));
  // Callers get here only when the binary was not found, so an existing destination is a partial
  // one. It is refused explicitly because rename would silently replace an empty directory.
  if (struct stat st{}; ::stat(destination.c_str(), &st) == 0) {
    return nolt::fail("artifact destination already exists but is incomplete: {}",
                      shown(destination));
  }
  auto dest_parent = nolt::path::parent(destination);
  if (!dest_parent) return nolt::fail("artifact destination has no parent");
  if (::rename(staged.c_str(), destination.c_str()) != 0) {
    return os_failure(fmt::format("activate artifact {}", shown(destination)));
  }
  auto old_parent = nolt::path::parent(staged);
  if (!old_parent) return nolt::fail("staged artifact has no parent");
  NOLT_TRY(sync_directory(*old_parent));
  // The rename changes two directories: the entry leaves staging and appears in the directory
  // above it. Each needs its own sync, unless both are the same directory.
  if (!nolt::path::same_path(*old_parent, *dest_parent)) NOLT_TRY(sync_directory(*dest_parent));
  return {};
}

Result<void> verify_installed_clickhouse_digest(const std::string& binary,
                                                const ResolvedArtifact& artifact) {
  struct stat st {};
  if (::stat(binary.c_str(), &st) != 0) return os_failure(fmt::format("stat {}", shown(binary)));
  if ((st.st_mode & S_IXUSR) == 0) {
    return nolt::fail("installed ClickHouse binary is not owner-executable");
  }
  // A catalog entry without an installed digest is an error, never a reason to skip the
  // comparison.
  if (!artifact.installed_sha256) return nolt::fail("ClickHouse installed digest is not frozen");
  std::string digest = NOLT_TRY(sha256_file(binary));
  // Compared as text, so the catalog's digest must be in lower case like the one sha256_file
  // answers.
  if (digest != *artifact.installed_sha256) {
    return nolt::fail("installed ClickHouse SHA-256 mismatch: expected {}, got {}",
                      *artifact.installed_sha256, digest);
  }
  return {};
}

asio::awaitable<Result<RuntimeManifest>> install_runtime(const ManagedRoots& roots,
                                                         const ArtifactPair& catalog,
                                                         InstallOptions options) {
  auto previous =
      NOLT_CO_TRY(load_runtime_manifest_if_present(roots, catalog, commands::kNoltVersion));
  if (previous) NOLT_CO_TRY(supervisor::recover_stale_launch(roots, *previous));
  Uuid identity;
  // A previous manifest hands on its identity and ports, so a repair keeps them; only a first
  // install obtains an identity and picks ports from it.
  uint16_t dashboard = 0, cdn = 0;
  if (previous) {
    identity = previous->installation_uuid;
    dashboard = previous->dashboard_port;
    cdn = previous->cdn_port;
  } else {
    identity = NOLT_CO_TRY(ensure_installation_uuid(roots));
    std::tie(dashboard, cdn) = NOLT_CO_TRY(pick_browser_ports(identity));
  }
  NOLT_CO_CHECK(install_postgresql(roots, catalog.postgresql, options));
  NOLT_CO_CHECK(install_clickhouse(roots, catalog.clickhouse, options));
  RuntimeManifest manifest =
      new_runtime_manifest(std::string(commands::kNoltVersion), catalog.postgresql,
                           catalog.clickhouse, identity, dashboard, cdn);
  // Carried over because the manifest is built anew, and reinstalling alone does not clear the
  // recorded reason.
  if (previous) manifest.degraded_reason = previous->degraded_reason;
  NOLT_CO_TRY(write_runtime_manifest(manifest, runtime_manifest_path(roots)));
  co_return manifest;
}

asio::awaitable<Result<RuntimeManifest>> ensure_installed_from(const ManagedRoots& roots,
                                                               const ArtifactPair& catalog,
                                                               bool install_allowed,
                                                               InstallOptions options) {
  // Tested before anything is created, so a forbidden install without a manifest leaves no
  // directories behind. Only ENOENT stops here; other lstat errors are left to the steps below.
  if (!install_allowed) {
    struct stat st {};
    if (::lstat(runtime_manifest_path(roots).c_str(), &st) != 0 && errno == ENOENT) {
      co_return nolt::fail(std::string(kNotInstalled));
    }
  }
  NOLT_CO_TRY(require_frozen_catalog(catalog));
  NOLT_CO_TRY(prepare_managed_roots(roots));
  NOLT_CO_TRY(create_private_dir(downloads_dir(roots)));
  NOLT_CO_TRY(create_private_dir(artifacts_dir(roots)));
  nolt::UniqueFd install_lock = NOLT_CO_TRY(lock_installation(roots));
  // Read only once the lock is held: another process may have finished installing during the wait,
  // and its result is then used as it is.
  auto manifest =
      NOLT_CO_TRY(load_runtime_manifest_if_present(roots, catalog, commands::kNoltVersion));
  if (manifest && NOLT_CO_TRY(installed_binaries_present(roots, catalog))) co_return *manifest;
  if (!install_allowed) co_return nolt::fail(std::string(kNotInstalled));
  nolt::UniqueFd runtime_lock = NOLT_CO_TRY(take_runtime_lock(roots));
  auto installed = co_await install_runtime(roots, catalog, std::move(options));
  // Released on success and failure alike, while install_lock lasts until this coroutine ends.
  runtime_lock.reset();
  co_return installed;
}

asio::awaitable<Result<RuntimeManifest>> ensure_installed(const ManagedRoots& roots,
                                                          bool install_allowed,
                                                          InstallOptions options) {
  auto catalog = NOLT_CO_TRY(load_artifact_catalog(current_platform()));
  // Awaited here instead of returning the inner awaitable, because the inner coroutine holds
  // `catalog` by reference and needs this frame alive.
  co_return co_await ensure_installed_from(roots, catalog, install_allowed, std::move(options));
}

}  // namespace nolt_local::install
