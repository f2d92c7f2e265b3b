/*
 * Reconciles on a copy of the manifest: the launch intent is examined first, then the running
 * record, and both must pass before the file is written once. The caller's manifest is replaced
 * only after that write succeeds, so a refusal or a failed write leaves it as it was.
 */
#include "local-runtime/src/supervisor/stale_launch.h"

#include <fmt/ranges.h>

#include "local-runtime/src/commands/cli.h"

namespace nolt_local::supervisor {

nolt::Result<void> recover_stale_launch(const ManagedRoots& roots, RuntimeManifest& manifest,
                                        const ProcessTable& table) {
  RuntimeManifest updated = manifest;
  bool changed = set_launcher_version(updated, commands::kNoltVersion);
  if (updated.launching) {
    std::vector<uint32_t> live;
    if (!recorded_process_gone(updated.launching->supervisor, table)) {
      live.push_back(updated.launching->supervisor.pid);
    }
    // Children are checked apart from the supervisor because their groups can outlive it. Group
    // ids that signalable_pid rejects are skipped.
    for (uint32_t group : updated.launching->child_process_groups) {
      auto pid = signalable_pid(group);
      if (pid && process_group_present(*pid)) live.push_back(group);
    }
    if (!live.empty()) {
      return nolt::fail(
          "an interrupted launch left live process groups [{}]; stop them, then retry",
          fmt::join(live, ", "));
    }
    updated.launching.reset();
    // An earlier reason is kept, since it tells more than the bare interruption.
    if (!updated.degraded_reason) updated.degraded_reason = "a previous launch was interrupted";
    changed = true;
  }
  if (updated.running) {
    const auto& r = *updated.running;
    for (const auto* p : {&r.supervisor, &r.postgresql, &r.clickhouse, &r.server}) {
      if (!recorded_process_gone(*p, table)) {
        return nolt::fail(
            "the recorded local stack has no supervisor but is not provably stopped; run `nolt "
            "doctor`");
      }
    }
    updated.running.reset();
    changed = true;
  }
  if (!changed) return {};
  NOLT_TRY(write_runtime_manifest(updated, runtime_manifest_path(roots)));
  manifest = std::move(updated);
  return {};
}

}  // namespace nolt_local::supervisor
