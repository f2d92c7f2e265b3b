// Short-lived programs run to completion with standard input null and both outputs captured
// (drained together, so neither pipe can fill while the program runs). With a deadline an
// overrunning program is killed and reaped, and the result says it timed out.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/core/error.h"
#include "local-runtime/src/supervisor/child.h"
#include "local-runtime/src/supervisor/spawn.h"

namespace nolt_local::supervisor {

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;  // killed at the deadline; `status` is then its kill
};

// Blocking; `command.fds` is replaced.
nolt::Result<Captured> run_captured(
    Command command, std::optional<std::chrono::steady_clock::time_point> deadline = {});

}  // namespace nolt_local::supervisor
