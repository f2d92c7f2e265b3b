// The launcher half of start, ensure and open: the endpoints of the running stack by "ensure",
// or, with runtime.lock then start.lock taken (neither ever waited for), a new detached
// supervisor started from this program and its readiness line read. The runtime lock passes to
// the supervisor as descriptor 190 and stays with it for its whole life; the launcher keeps no
// handle that would kill or wait for a supervisor that reported ready.
//
// The deadline is consulted only while a lock is busy; the readiness read and each "ensure"
// exchange have limits of their own, so a launch can outlast the deadline.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/asio.h"
#include "common/async/clock.h"
#include "common/core/error.h"
#include "common/core/unique_fd.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/process_identity.h"
#include "local-runtime/src/supervisor/control.h"

namespace nolt_local::supervisor {

struct LaunchTimings {
  std::chrono::milliseconds deadline{std::chrono::seconds(480)};
  std::chrono::milliseconds pause{50};
  std::chrono::milliseconds ensure_limit = kEnsureRequestLimit;
  std::chrono::milliseconds readiness_timeout{std::chrono::seconds(480)};
};

struct LaunchOptions {
  LaunchTimings timings;
  std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock();
  // The program started with "__supervise"; empty: this process's own executable.
  std::string supervisor_program;
  const ProcessTable* table = &system_process_table();
};

nolt::asio::awaitable<nolt::Result<EnsureOutput>> launch_stack(const ManagedRoots& roots,
                                                               std::optional<Uuid> init_hold_id,
                                                               std::optional<Uuid> open_hold_id,
                                                               LaunchOptions options = {});

// "NAME=value" for each allow-listed variable set in this process, in the list's order; nothing
// else reaches the supervisor or, through it, the components.
std::vector<std::string> supervisor_environment();

// Caps supervisor.log like a component log, then opens it for appending (0600 when created).
nolt::Result<nolt::UniqueFd> open_supervisor_log(const std::string& path);

}  // namespace nolt_local::supervisor
