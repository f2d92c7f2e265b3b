// Waiter: at most one suspended coroutine, woken by the owner of some state (a connection's
// strand) when that state changes. The wake-up is always posted, never run inside wake(), so a
// wake from within an nghttp2 callback never re-enters the session. Cancelling the waiting
// coroutine (its cancellation slot) ends the wait with operation_aborted.
//
// Not thread-safe: wait and wake on the strand the waiter was made with. A wake with nobody
// waiting is lost, so waiters test their condition before they wait, on the same strand.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace nolt::grpc {

namespace asio = boost::asio;

class Waiter {
 public:
  explicit Waiter(asio::any_io_executor executor) : timer_(std::move(executor)) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Completes with the code given to wake(), or operation_aborted when cancelled.
  asio::awaitable<boost::system::error_code> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    waiting_ = true;
    woken_ = false;
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    waiting_ = false;
    co_return woken_ ? result_ : boost::system::error_code(asio::error::operation_aborted);
  }

  bool waiting() const { return waiting_ && !woken_; }

  void wake(boost::system::error_code ec = {}) {
    if (!waiting_ || woken_) return;
    woken_ = true;
    result_ = ec;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool waiting_ = false;
  bool woken_ = false;
  boost::system::error_code result_;
};

}  // namespace nolt::grpc
