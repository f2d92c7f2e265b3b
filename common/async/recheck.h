// wait_and_recheck: waiting for a condition that a descriptor's readiness announces (a pidfd's
// exit, ...), without taking the readiness for the condition.
//
// A readiness report can be stale: the reactor can hand the event of a descriptor closed just
// before to the registration that reused its slot. So `check` decides, never the report: it is
// asked at once and after every wake-up, and answers Result<std::optional<T>>: a value or an
// error ends the wait, none waits again. A report after which check still finds nothing is
// followed by a pause of `settle` before the next wait, so a report that keeps coming cannot
// spin. At `deadline` check is asked a last time and its none is the answer.
//
// check must not block. The descriptor must stay registered for the whole call (a fresh one per
// wait is not needed: every wait re-arms the registration, so readiness that came meanwhile is
// reported at once). Cancelling the caller ends the wait with operation_aborted.
//
//   auto exited = co_await wait_and_recheck(pidfd, wait_read, clock, deadline,
//                                           [&] { return try_wait(); });
#pragma once

#include <algorithm>
#include <chrono>
#include <type_traits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>

#include "common/async/asio.h"
#include "common/async/clock.h"

namespace nolt::async {

template <typename Waitable, typename WaitType, typename Check>
auto wait_and_recheck(Waitable& waitable, WaitType wait_type, const Clock& clock,
                      Clock::time_point deadline, Check check,
                      Clock::duration settle = std::chrono::milliseconds(5))
    -> asio::awaitable<std::invoke_result_t<Check&>> {
  using namespace asio::experimental::awaitable_operators;
  bool woke_for_nothing = false;
  while (true) {
    auto answer = check();
    if (!answer || *answer || clock.now() >= deadline) co_return answer;
    if (woke_for_nothing) {
      woke_for_nothing = false;
      co_await clock.sleep_until(std::min(clock.now() + settle, deadline));
      continue;
    }
    // A failed wait (the descriptor gone bad) is one more report without the condition.
    boost::system::error_code failed;
    auto woke = co_await (
        waitable.async_wait(wait_type, asio::redirect_error(asio::use_awaitable, failed)) ||
        clock.sleep_until(deadline));
    woke_for_nothing = woke.index() == 0;
  }
}

}  // namespace nolt::async
