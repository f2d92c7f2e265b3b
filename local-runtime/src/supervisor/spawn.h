// The one way `nolt` starts a child program. Between fork and exec the child runs only
// async-signal-safe calls: it empties the signal mask and resets SIGPIPE (ignored dispositions
// and the mask survive exec), optionally leads a new process group, marks every descriptor from
// 3 up close-on-exec (sockets of the runtime are not all opened close-on-exec), and then places
// the descriptors it was given at their fixed numbers, which alone survive the exec.
//
// The child is observed through a pidfd; nothing here reaps any process but the child.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/core/error.h"
#include "common/core/unique_fd.h"

namespace nolt_local::supervisor {

struct FdPlacement {
  int source = -1;
  int target = -1;
};

struct Command {
  std::string program;                          // a path; PATH is not searched
  std::vector<std::string> args;                // after argv[0], which is `program`
  std::optional<std::vector<std::string>> env;  // "NAME=value"; none: this process's environment
  std::optional<std::string> cwd;
  std::vector<FdPlacement> fds;  // 0, 1 and 2 included; unplaced 0-2 are inherited
  bool new_process_group = false;
};

struct SpawnedProcess {
  pid_t pid = -1;
  nolt::UniqueFd pidfd;
};

// This process's environment with each NAME=value of `set` replacing or joining its entries, the
// additions in their given order at the end.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& set);

// Forks and executes; an exec failure in the child comes back as the parent's os error.
nolt::Result<SpawnedProcess> spawn_process(const Command& command);

// The pre-exec placement: moves every source above the highest target first, so that no dup2
// destroys a source sitting on another's target, then marks all from 3 up close-on-exec and
// places each. Async-signal-safe; answers 0 or an errno.
int place_fixed_fds(FdPlacement* fds, size_t count) noexcept;

}  // namespace nolt_local::supervisor
