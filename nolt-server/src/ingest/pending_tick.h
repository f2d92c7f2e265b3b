// A sleep kept outstanding across a task's wake-ups: it notifies `events` when its instant has
// come, so a task that waits on `events` for everything else need not start and cancel a timer
// on every wake. arm() starts a sleep unless one is outstanding; the task re-tests its own tick
// on each wake and arms again with its current instant, so an instant that only moves later is
// served by at most one early wake. Dropping the PendingTick cancels the sleep.
//
// Call arm() and drop it on the task's own strand; the sleep runs there too.
#pragma once

#include <exception>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "common/async/clock.h"
#include "common/async/notify.h"

namespace nolt_server::ingest {

namespace asio = boost::asio;

class PendingTick {
 public:
  // `clock` outlives the sleeps (its owner is held by `keep`).
  PendingTick(std::shared_ptr<const void> keep, const nolt::Clock& clock,
              std::shared_ptr<nolt::Notify> events)
      : keep_(std::move(keep)),
        clock_(clock),
        slot_(std::make_shared<Slot>(Slot{.events = std::move(events)})) {}
  PendingTick(const PendingTick&) = delete;
  ~PendingTick() {
    if (slot_->running) cancel_->emit(asio::cancellation_type::terminal);
  }

  void arm(const asio::any_io_executor& executor, nolt::Clock::time_point at) {
    if (slot_->running) return;
    slot_->running = true;
    cancel_ = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(
        executor, sleep(keep_, clock_, at, slot_),
        asio::bind_cancellation_slot(cancel_->slot(), [keep = cancel_](std::exception_ptr) {}));
  }

 private:
  struct Slot {
    bool running = false;
    std::shared_ptr<nolt::Notify> events;
  };

  static asio::awaitable<void> sleep([[maybe_unused]] std::shared_ptr<const void> keep,
                                     const nolt::Clock& clock, nolt::Clock::time_point at,
                                     std::shared_ptr<Slot> slot) {
    co_await clock.sleep_until(at);
    slot->running = false;
    slot->events->notify_one();
  }

  std::shared_ptr<const void> keep_;
  const nolt::Clock& clock_;
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<asio::cancellation_signal> cancel_;  // the latest sleep's
};

}  // namespace nolt_server::ingest
