// `nolt stop [--hold]`: asks the live supervisor to stop the stack and waits for it to release
// runtime.lock; with no supervisor alive, signals the process groups a dead one left (never a
// pid that now belongs to another process) and reconciles the manifest. The hold keeps both
// locks until SIGINT or SIGTERM. The request limit stays 80 s even though an orderly stack stop
// can take longer: after it one SIGTERM goes to the supervisor and the command keeps waiting up
// to its 480 s deadline.
#pragma once

#include <chrono>
#include <iosfwd>

#include "common/core/error.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/process_identity.h"

namespace nolt_local::commands {

struct StopTimings {
  std::chrono::milliseconds deadline{480000};
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds request_limit{80000};
  std::chrono::milliseconds orphan_wait{20000};
};

struct StopOptions {
  StopTimings timings;
  const ProcessTable* table = &system_process_table();
  std::ostream* warnings = nullptr;  // null: standard error
};

nolt::Result<void> stop_command(const ManagedRoots& roots, bool hold, StopOptions options = {});

}  // namespace nolt_local::commands
