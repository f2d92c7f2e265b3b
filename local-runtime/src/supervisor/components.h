// Component processes of the stack: each spawned as leader of its own process group and recorded
// in the launch intent of runtime.json before its start goes on, terminated by group when its
// start fails, and held fail-closed (child handles, runtime lock and launch intent kept) when it
// cannot be proven gone. Also the short-lived checked commands and the group probe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/supervisor/child.h"

namespace nolt_local::supervisor {

struct RuntimeContext {
  ManagedRoots roots;
  RuntimeManifest manifest;  // `launching` is the current launch intent
};

struct StartedComponent {
  std::string name;
  ChildHandle child;
  pid_t process_group;
};

nolt::Result<pid_t> child_pid_or_error(const ChildHandle& child, std::string_view name);
// Success when the group is gone.
nolt::Result<void> probe_process_group(pid_t group, std::string_view name);
// Appends the child's group to the launch intent and rewrites runtime.json. The pid stays
// appended in memory when the write fails.
nolt::Result<pid_t> record_child_process_group(RuntimeContext& context, const ChildHandle& child,
                                               std::string_view name);

// Writes the message and the fail-closed note to standard error, then never completes, not even
// when cancelled: the frame keeps what it owns for diagnosis.
boost::asio::awaitable<void> hold_fail_closed(std::string message);

// Runs to completion with both outputs drained; "{label} failed: {stderr}" on a failed exit, and
// "{label} failed: timed out" when it outlives `limit` (it is then killed and reaped).
boost::asio::awaitable<nolt::Result<void>> run_checked_command(
    Command command, std::string label, std::optional<std::chrono::milliseconds> limit = {});

class ComponentProcesses {
 public:
  explicit ComponentProcesses(std::chrono::milliseconds sigterm_limit = std::chrono::seconds(20))
      : sigterm_limit_(sigterm_limit) {}

  boost::asio::awaitable<nolt::Result<StartedComponent>> spawn_recorded_child(
      RuntimeContext& context, Command command, std::string name);
  // The error to report for a failed start; may hold fail-closed instead of returning.
  boost::asio::awaitable<nolt::Error> terminate_after_startup_failure(ChildHandle& child,
                                                                      std::string_view name,
                                                                      nolt::Error error);
  // As above; a component already reaped is only proven gone by its group.
  boost::asio::awaitable<nolt::Error> terminate_after_startup_failure(StartedComponent& component,
                                                                      nolt::Error error);

 private:
  std::chrono::milliseconds sigterm_limit_;
};

}  // namespace nolt_local::supervisor
