/*
 * Reads and replaces the pair of ports stored in the runtime manifest. Replacement is a read,
 * change and write done under the runtime lock, with the write as its last step, so a refused port
 * leaves the recorded ports as they were. Rendering takes no lock and loads the manifest afresh.
 */
#include "local-runtime/src/commands/ports_command.h"

#include "local-runtime/src/commands/cli.h"
#include "local-runtime/src/locks.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/ports.h"
#include "local-runtime/src/supervisor/pinned_listener.h"
#include "local-runtime/src/supervisor/stale_launch.h"

namespace nolt_local::commands {

nolt::Result<void> replace_pinned_ports(const ManagedRoots& roots, uint16_t dashboard,
                                        uint16_t cdn) {
  ArtifactPair catalog = NOLT_TRY(load_artifact_catalog(current_platform()));
  auto attempt = try_lock_file(runtime_lock_path(roots));
  if (!attempt) return std::unexpected(std::move(attempt).error());
  // The attempt holds a descriptor when the lock was obtained; any other content means that
  // somebody else has it.
  auto* held = std::get_if<nolt::UniqueFd>(&*attempt);
  if (!held) {
    if (start_lock_busy(roots)) {
      return nolt::fail("the local stack is held by `nolt stop --hold`; release it first");
    }
    return nolt::fail("the local stack is running or starting; stop it with `nolt stop` first");
  }
  nolt::UniqueFd lock = std::move(*held);
  // Loaded only once the lock is held, so the write below does not put back a copy read before
  // another holder changed it.
  RuntimeManifest manifest = NOLT_TRY(load_runtime_manifest(roots, catalog, kNoltVersion));
  NOLT_TRY(supervisor::recover_stale_launch(roots, manifest));
  NOLT_TRY(validate_browser_ports(dashboard, cdn));
  // Both probes stay open until the function returns, so the two ports are bound at the same time
  // when the manifest is written.
  nolt::UniqueFd dashboard_probe =
      NOLT_TRY(supervisor::bind_pinned_listener("dashboard", dashboard));
  nolt::UniqueFd cdn_probe = NOLT_TRY(supervisor::bind_pinned_listener("CDN", cdn));
  manifest.dashboard_port = dashboard;
  manifest.cdn_port = cdn;
  return write_runtime_manifest(manifest, runtime_manifest_path(roots));
}

nolt::Result<std::string> render_pinned_ports(const ManagedRoots& roots) {
  ArtifactPair catalog = NOLT_TRY(load_artifact_catalog(current_platform()));
  RuntimeManifest m = NOLT_TRY(load_runtime_manifest(roots, catalog, kNoltVersion));
  return fmt::format("dashboard: http://127.0.0.1:{}\nCDN: http://127.0.0.1:{}\n", m.dashboard_port,
                     m.cdn_port);
}

}  // namespace nolt_local::commands
