// The download cache: `download_artifact` leaves the catalog's archive in downloads/ complete
// and verified, reusing a verified archive, completing a verified partial file, or fetching it
// over HTTPS into ".{filename}.partial" (hashed as it streams, one sync, rename, directory sync).
// A partial file is never resumed: it is verified whole or removed. "downloading"/"verified"
// lines go to `progress` only for network downloads.
#pragma once

#include <iosfwd>
#include <string>

#include "common/async/asio.h"
#include "common/core/error.h"
#include "local-runtime/src/catalog.h"
#include "local-runtime/src/install/https_get.h"
#include "local-runtime/src/paths.h"

namespace nolt_local::install {

// The built-in trust anchors of this build (PEM); the shipped program's are Debian's bundle.
std::string_view embedded_root_certificates();

struct DownloadOptions {
  HttpsOptions https{.roots_pem = embedded_root_certificates()};
  std::ostream* progress = nullptr;  // null: standard error
};

nolt::asio::awaitable<nolt::Result<std::string>> download_artifact(const ManagedRoots& roots,
                                                                   const ResolvedArtifact& artifact,
                                                                   DownloadOptions options = {});

// True when a complete, verified partial file became the archive; false when there was none
// or it was removed.
nolt::Result<bool> recover_partial_download(const std::string& partial, const std::string& final,
                                            const ResolvedArtifact& artifact);

}  // namespace nolt_local::install
