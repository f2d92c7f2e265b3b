// Wakes every waiting task at once; a waiter registers before it re-checks its condition.
//
// listen() takes a ticket (registration); wait(ticket) completes at once when wake_all() ran
// since the ticket was taken, else when it next runs. A waiter that takes its ticket, then
// re-reads the state it waits on, and only then waits, misses no wake-up given in between.
// Cancelling the awaiting coroutine ends its wait with operation_aborted. Destroying the WakeAll
// ends the parked waits with operation_aborted.
//
//   auto ticket = budget.listen();
//   if (below_cap()) co_return;
//   co_await budget.wait(ticket);
#pragma once

#include <cstdint>
#include <memory>

#include "common/async/asio.h"

namespace nolt::async {

class WakeAll {
 public:
  using Ticket = std::uint64_t;

  WakeAll();
  ~WakeAll();
  WakeAll(const WakeAll&) = delete;
  WakeAll& operator=(const WakeAll&) = delete;

  Ticket listen() const;
  void wake_all();
  asio::awaitable<void> wait(Ticket ticket);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nolt::async
