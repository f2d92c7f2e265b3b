// Installation of the pinned PostgreSQL tree and ClickHouse executable below the state root,
// recorded in runtime.json. Each product is staged in ".{version}.installing", verified, synced
// and renamed into place; whatever an interrupted run left (a staging directory, a partial
// download) is removed or completed by the next one. PostgreSQL is done before ClickHouse and
// the manifest is written last. Lock order: install.lock (waiting), then runtime.lock (not).
#pragma once

#include <chrono>
#include <string>

#include "common/async/asio.h"
#include "common/core/error.h"
#include "common/core/unique_fd.h"
#include "local-runtime/src/catalog.h"
#include "local-runtime/src/install/download.h"
#include "local-runtime/src/install/version_check.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/paths.h"

namespace nolt_local::install {

struct InstallOptions {
  DownloadOptions download;
  std::chrono::milliseconds version_limit = kVersionCheckLimit;
};

inline constexpr std::string_view kNotInstalled =
    "local database artifacts are not installed; run `nolt install`";

// The installation lock, waiting while another installation holds it.
nolt::Result<nolt::UniqueFd> lock_installation(const ManagedRoots& roots);

// The manifest to start from; installs (taking both locks) when a binary is missing and
// installing is allowed. A catalog that is not frozen is refused before any directory is made,
// unless the forbidden install already stops the call.
nolt::asio::awaitable<nolt::Result<RuntimeManifest>> ensure_installed(const ManagedRoots& roots,
                                                                      bool install_allowed,
                                                                      InstallOptions options = {});
nolt::asio::awaitable<nolt::Result<RuntimeManifest>> ensure_installed_from(
    const ManagedRoots& roots, const ArtifactPair& catalog, bool install_allowed,
    InstallOptions options = {});

// The caller holds both locks and has created downloads/ and artifacts/.
nolt::asio::awaitable<nolt::Result<RuntimeManifest>> install_runtime(const ManagedRoots& roots,
                                                                     const ArtifactPair& catalog,
                                                                     InstallOptions options = {});

nolt::Result<bool> installed_binaries_present(const ManagedRoots& roots,
                                              const ArtifactPair& catalog);
nolt::Result<void> remove_stale_staging_dir(const std::string& path);
nolt::Result<void> remove_empty_staging_dir(const std::string& path);
nolt::Result<void> activate_artifact(const std::string& staged, const std::string& destination);
nolt::Result<void> verify_installed_clickhouse_digest(const std::string& binary,
                                                      const ResolvedArtifact& artifact);

}  // namespace nolt_local::install
