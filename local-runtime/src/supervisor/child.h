// A spawned child observed through its pidfd. The handle reaps its own child once and keeps the
// status; asking without waiting reaps too, since a zombie leader keeps its process group alive.
// The destructor neither kills nor waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "local-runtime/src/supervisor/spawn.h"

namespace nolt_local::supervisor {

// A wait status as waitpid gives it.
struct ExitStatus {
  int raw = 0;
  bool success() const;
};

// "exit status: 3", "signal: 9 (SIGKILL)", with " (core dumped)" when there was one.
std::string format_exit_status(ExitStatus status);

class ChildHandle {
 public:
  explicit ChildHandle(SpawnedProcess process);
  ChildHandle(ChildHandle&&) = default;
  ChildHandle& operator=(ChildHandle&&) = default;
  ChildHandle(const ChildHandle&) = delete;

  // The pid until the child is reaped.
  std::optional<pid_t> pid() const;
  // The status when the child has exited (reaping it), none while it runs.
  nolt::Result<std::optional<ExitStatus>> try_wait();
  // Waits for the exit at most `limit`; none when it is still running then.
  boost::asio::awaitable<nolt::Result<std::optional<ExitStatus>>> wait_for(
      std::chrono::milliseconds limit);
  boost::asio::awaitable<nolt::Result<ExitStatus>> wait();

 private:
  pid_t pid_;
  nolt::UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
};

nolt::Result<ChildHandle> spawn_child(const Command& command);

}  // namespace nolt_local::supervisor
