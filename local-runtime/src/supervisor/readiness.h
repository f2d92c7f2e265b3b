// The readiness channel: one ReadyMessage line from a new supervisor to its launcher over a Unix
// socket pair, and the placement of inherited descriptors at the fixed numbers a child expects.
#pragma once

#include "common/core/error.h"
#include "common/core/unique_fd.h"
#include "local-runtime/src/supervisor/control.h"

namespace nolt_local::supervisor {

// The supervisor's descriptor for the readiness channel and the runtime lock.
inline constexpr int kReadinessFd = 191;
inline constexpr int kRuntimeLockFd = 190;

// Sends the compact line straight to the socket `fd` (no buffer of its own, no SIGPIPE when the
// launcher has gone); `fd` stays open.
nolt::Result<void> write_ready_message(int fd, const ReadyMessage& message);
// Reads one line of any length, then closes `fd`. A read error (the socket's receive time-out
// included) is the bare system error.
nolt::Result<ReadyMessage> read_ready_message(nolt::UniqueFd fd);

// Puts `fd` on `target` for a program about to be executed: dup2 (the copy survives exec), or,
// when it already is `target`, clears close-on-exec. Async-signal-safe; answers 0 or an errno.
int dup_to_fixed_fd(int fd, int target) noexcept;

}  // namespace nolt_local::supervisor
