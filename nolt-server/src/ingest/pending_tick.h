// A sleep kept outstanding across a task's wake-ups: it notifies `events` when its instant has
// come, so a task that waits on `events` for everything else need not start and cancel a timer
// on every wake. arm() starts a sleep unless one is outstanding; the task re-tests its own tick
// on each wake and arms again with its current instant, so an instant that only moves later is
// served by at most one early wake. Dropping the PendingTick cancels the sleep.
//
// Call arm() and drop it on the task's own strand; the sleep runs there too.
#pragma once

#include <memory>

#include "common/async/clock.h"
#include "common/async/notify.h"
#include "nolt-server/src/ingest/outstanding_child.h"

namespace nolt_server::ingest {

class PendingTick {
 public:
  // `clock` outlives the sleeps (its owner is held by `keep`).
  PendingTick(std::shared_ptr<const void> keep, const nolt::async::Clock& clock,
              std::shared_ptr<nolt::async::Notify> events)
      : keep_(std::move(keep)), clock_(clock), events_(std::move(events)) {}
  PendingTick(const PendingTick&) = delete;

  void arm(const asio::any_io_executor& executor, nolt::async::Clock::time_point at) {
    if (child_.running()) return;
    child_.start(executor, sleep(keep_, clock_, at, events_));
  }

 private:
  static asio::awaitable<void> sleep([[maybe_unused]] std::shared_ptr<const void> keep,
                                     const nolt::async::Clock& clock,
                                     nolt::async::Clock::time_point at,
                                     std::shared_ptr<nolt::async::Notify> events) {
    co_await clock.sleep_until(at);
    events->notify_one();
  }

  std::shared_ptr<const void> keep_;
  const nolt::async::Clock& clock_;
  std::shared_ptr<nolt::async::Notify> events_;
  OutstandingChild child_;
};

}  // namespace nolt_server::ingest
