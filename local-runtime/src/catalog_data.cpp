// The pinned catalog of this build. The published digests and download locations are not
// known to this build: the base URLs lie under the reserved .invalid domain and the digests are
// all zeros, so the catalog validates but nothing can be downloaded or verified against it.
#include "local-runtime/src/catalog.h"

namespace nolt_local {

std::string_view embedded_artifact_catalog() {
  return R"({
  "schema_version": 1,
  "postgresql": {
    "version": "17.10.0",
    "base_url": "https://postgresql-releases.invalid/17.10.0",
    "targets": {
      "linux-x86_64": {
        "filename": "postgresql-17.10.0-x86_64-unknown-linux-gnu.tar.gz",
        "size": 11752668,
        "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
        "format": "tar-gz-tree"
      },
      "macos-arm64": {
        "filename": "postgresql-17.10.0-aarch64-apple-darwin.tar.gz",
        "size": 12711817,
        "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
        "format": "tar-gz-tree"
      }
    }
  },
  "clickhouse": {
    "version": "25.3.14.14",
    "base_url": "https://clickhouse-releases.invalid/v25.3.14.14-lts",
    "targets": {
      "linux-x86_64": {
        "filename": "clickhouse-common-static-25.3.14.14-amd64.tgz",
        "size": 164399833,
        "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
        "installed_sha256": "0000000000000000000000000000000000000000000000000000000000000000",
        "format": "tar-gz-clickhouse"
      },
      "macos-arm64": {
        "filename": "clickhouse-macos-aarch64",
        "size": 107227436,
        "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
        "installed_sha256": "0000000000000000000000000000000000000000000000000000000000000000",
        "format": "executable"
      }
    }
  }
}
)";
}

}  // namespace nolt_local
