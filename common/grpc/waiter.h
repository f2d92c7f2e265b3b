// Waiter: at most one suspended coroutine, woken by the owner of some state (a connection's
// strand) when that state changes. The wake-up is always posted to the waiting coroutine's
// executor, never run inside wake(), so a wake from within an nghttp2 callback never re-enters the
// session. Cancelling the waiting coroutine (its cancellation slot) ends the wait with
// operation_aborted; so does destroying the waiter.
//
// A parked handler rather than a timer: a wait costs no timer queue and no locked service, which
// counts on connections that open thousands of streams a second.
//
// Not thread-safe: wait, wake and cancel on the strand that owns the state. A wake with nobody
// waiting is lost, so waiters test their condition before they wait, on the same strand.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/async/detail/wait_queue.h"

namespace nolt::grpc {

namespace asio = boost::asio;

class Waiter final : private async::detail::WaitOwner {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Completes with the code given to wake(), or operation_aborted when cancelled.
  asio::awaitable<boost::system::error_code> wait() {
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this](auto handler) { queue_.park(*this, {}, std::move(handler)); }, token);
    co_return ec;
  }

  bool waiting() const { return !queue_.empty(); }

  void wake(boost::system::error_code ec = {}) {
    async::detail::Completions done;
    if (ec) {
      queue_.fail_all(ec, done);
    } else {
      queue_.wake_all(done);
    }
  }

 private:
  void withdraw(async::detail::Waiter& w) noexcept override {
    async::detail::Completions done;
    queue_.withdraw(w, done);
  }

  async::detail::WaitQueue<async::detail::NoData> queue_;
};

}  // namespace nolt::grpc
