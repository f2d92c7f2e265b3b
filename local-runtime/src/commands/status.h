// The status report: one state word and one sentence for what the local runtime is doing, from
// the managed roots, the manifest, the process table and the lock probes. Never fails: every
// problem is the state "invalid" with its detail. Reads only (the probes create a missing lock
// file 0600; no directory is ever made).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/core/error.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/process_identity.h"

namespace nolt_local::commands {

enum class RuntimeState { not_installed, invalid, stopped, starting, running, stopping, degraded };
std::string_view to_string(RuntimeState state);

struct RuntimeStatus {
  RuntimeState state = RuntimeState::invalid;
  std::optional<RuntimeManifest> manifest;
  std::string detail;
};

inline constexpr uint64_t kLaunchBudgetMs = 480000;

// What the probes of a status need from the outside world; tests replace them.
struct StatusProbes {
  const ProcessTable* table = &system_process_table();
  uint64_t now_unix_ms = 0;  // 0: the wall clock
};

RuntimeStatus gather_runtime_status(const ManagedRoots& roots, const StatusProbes& probes = {});
std::pair<RuntimeState, std::string> describe_stack_state(const ManagedRoots& roots,
                                                          const RuntimeManifest& manifest,
                                                          const StatusProbes& probes = {});
// The text form, or two-space JSON with its final newline.
nolt::Result<std::string> render_runtime_status(const RuntimeStatus& status, bool json);
nolt::Result<void> print_runtime_status(const RuntimeStatus& status, bool json);

}  // namespace nolt_local::commands
