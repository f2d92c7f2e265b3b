// Wakes every coroutine waiting on it. Used on the server's single I/O thread only.
#pragma once

#include <chrono>
#include <list>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace clickhouse_standin {

class Signal {
 public:
  // True when notified, false when the timeout passed first.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration timeout) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, timeout);
    auto it = waiters_.insert(waiters_.end(), timer);
    auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    waiters_.erase(it);
    co_return ec == boost::asio::error::operation_aborted;
  }
  void notify_all() {
    for (auto& t : waiters_) t->cancel();
  }

 private:
  std::list<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace clickhouse_standin
