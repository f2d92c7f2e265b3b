// The detached supervisor's task: set-up up to the readiness message, then the event loop that
// answers the control socket, keeps the stack up while it is used and stops it on request, on
// SIGTERM, when idle, when the server stays unreachable or when a component exits.
//
// run_supervisor blocks: it runs its own runtime until the stack has stopped. It returns success
// only after an orderly stop. An error before the launch intent is recorded leaves runtime.json
// untouched; a later one comes back only once the components were stopped (or could not be) and
// the reason was recorded there. SIGTERM keeps its default action until the loop runs. The caller
// holds runtime.lock, ignores SIGPIPE and writes the failure ReadyMessage to `ready_fd` when an
// error comes back.
#pragma once

#include <chrono>
#include <cstddef>

#include "common/core/error.h"
#include "local-runtime/src/generation_files.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/supervisor/control.h"
#include "local-runtime/src/supervisor/stack_start.h"

namespace nolt_local::supervisor {

// Every duration of the loop; the defaults are the shipped values. Tests shorten them.
struct SupervisorTimings {
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(3600)};
  std::chrono::milliseconds ensure_hold{std::chrono::seconds(10)};
  std::chrono::milliseconds init_hold{std::chrono::seconds(120)};
  std::chrono::milliseconds open_hold{std::chrono::seconds(120)};
  std::chrono::milliseconds post_wake_hold{std::chrono::seconds(10)};
  std::chrono::milliseconds tick{std::chrono::seconds(1)};
  // A step between ticks beyond this (either clock, or the two apart) means the machine slept.
  std::chrono::milliseconds clock_jump{std::chrono::seconds(5)};
  std::chrono::milliseconds activity_poll{std::chrono::seconds(2)};
  std::chrono::milliseconds unreachable{std::chrono::seconds(60)};
  std::chrono::milliseconds control_read{std::chrono::seconds(2)};
  std::chrono::milliseconds accept_pause{std::chrono::milliseconds(100)};
  std::size_t tolerated_accept_failures = 50;
  // The components' own start and stop limits.
  StackLimits stack{};
};

// What every "ensure" of this generation hands out.
EnsureOutput build_ensure_output(const RuntimeManifest& manifest, const RunningStack& running,
                                 const GenerationFiles& generation);

nolt::Result<void> run_supervisor(const ManagedRoots& roots, int ready_fd,
                                  const SupervisorTimings& timings = {});

}  // namespace nolt_local::supervisor
