// The runtime manifest a fresh install of this build records on `roots`: this platform's catalog
// artifacts, the installation's uuid (made when missing) and the dashboard and CDN ports.
#pragma once

#include <cstdint>
#include <string>

#include "local-runtime/src/catalog.h"
#include "local-runtime/src/commands/cli.h"
#include "local-runtime/src/identity.h"
#include "local-runtime/src/manifest.h"

namespace nolt_local::test {

inline RuntimeManifest fresh_manifest(const ManagedRoots& roots, uint16_t dashboard_port,
                                      uint16_t cdn_port) {
  ArtifactPair catalog = load_artifact_catalog(current_platform()).value();
  return new_runtime_manifest(std::string(commands::kNoltVersion), catalog.postgresql,
                              catalog.clickhouse, ensure_installation_uuid(roots).value(),
                              dashboard_port, cdn_port);
}

}  // namespace nolt_local::test
