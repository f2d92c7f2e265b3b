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
//
// wait_ready: the same for readiness itself (a socket another library reads and writes): the
// wait ends once poll() finds the descriptor ready now, an error or hang-up counting as ready
// (the next read or write reports it). A failed poll() is the answer. No deadline: the caller's
// cancellation bounds it.
//
//   if (auto ec = co_await wait_ready(socket, wait_write)) ...
#pragma once

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <expected>
#include <optional>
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

template <typename Waitable, typename WaitType>
auto wait_ready(Waitable& waitable, WaitType wait_type, const Clock& clock = *system_clock())
    -> asio::awaitable<boost::system::error_code> {
  using Answer = std::expected<std::optional<bool>, boost::system::error_code>;
  const short events = wait_type == Waitable::wait_read    ? POLLIN
                       : wait_type == Waitable::wait_write ? POLLOUT
                                                           : POLLPRI;
  auto ready_now = [&]() -> Answer {
    pollfd p{waitable.native_handle(), events, 0};
    int n = ::poll(&p, 1, 0);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
    }
    return std::nullopt;
  };
  Answer ready =
      co_await wait_and_recheck(waitable, wait_type, clock, Clock::time_point::max(), ready_now);
  co_return ready ? boost::system::error_code() : ready.error();
}

}  // namespace nolt::async
