// The process's one record of pending post-ingest bookkeeping, and its drain task, which is also
// the server's orderly way out.
//
// The draining flag goes from false to true once (SIGTERM or ShutdownLocal) and is never
// cleared; while it is set, new ingest work is refused. Only the stop that changed the flag
// wakes the drain task; the wake-up is kept when the task is not waiting yet, so no stop is
// missed. The drain task then writes what is pending, logs "shutdown: ingest bookkeeping drain
// finished, exiting" and ends the process with status 0. Listeners are not drained.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/notify.h"
#include "common/core/error.h"

namespace nolt_server {

class IngestBookkeeping {
 public:
  bool draining() const { return draining_.load(); }
  // Sets the flag; only the call that changed it wakes the drain task, and returns true.
  bool begin_drain();
  // The two halves of begin_drain, for a stop that must answer before the process ends.
  bool set_draining() { return !draining_.exchange(true); }
  void wake() { wake_.notify_one(); }
  // The drain task's wait for its wake-up.
  boost::asio::awaitable<void> wait_wake() { return wake_.wait(); }
  // True when nothing is waiting to be written. Ingest is not served yet, so nothing can be.
  bool empty() const { return true; }

 private:
  std::atomic<bool> draining_{false};
  nolt::Notify wake_;
};

// How the drain task ends the process; tests record the status instead.
using ProcessExit = std::function<void(int status)>;
// Flushes standard output and ends the process at once, running no further clean-up.
void exit_now(int status);

// Builds the empty record, installs the SIGTERM handler (failing with "install SIGTERM
// handler") and spawns the drain task on `executor`. The task never returns on its own.
nolt::Result<std::shared_ptr<IngestBookkeeping>> start_ingest_bookkeeping(
    const boost::asio::any_io_executor& executor, ProcessExit exit);

}  // namespace nolt_server
