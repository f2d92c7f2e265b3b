// One child coroutine of a task at a time, kept outstanding across the task's wake-ups (a parked
// read, a pending tick) and cancelled when the OutstandingChild is dropped.
//
// The child's cancellation state lives in its signal's memory, and the child still uses it after
// it has done its work, until its completion runs. So each child gets a signal of its own, which
// its completion handler keeps alive: neither the next child nor a parent that is gone frees it
// under a child that is still finishing. running() turns false as the child's work returns, in
// the same handler, so a parent woken by that work already sees it.
//
// Start it and drop it on the parent's strand; the child runs there too.
#pragma once

#include <exception>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "common/async/asio.h"

namespace nolt_server::ingest {

namespace asio = boost::asio;

class OutstandingChild {
 public:
  OutstandingChild() = default;
  OutstandingChild(const OutstandingChild&) = delete;
  OutstandingChild& operator=(const OutstandingChild&) = delete;
  ~OutstandingChild() {
    if (*running_) cancel_->emit(asio::cancellation_type::terminal);
  }

  bool running() const { return *running_; }

  // Starts `work`; call only while nothing is running.
  void start(const asio::any_io_executor& executor, asio::awaitable<void> work) {
    *running_ = true;
    cancel_ = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(
        executor, run(std::move(work), running_),
        asio::bind_cancellation_slot(cancel_->slot(), [keep = cancel_](std::exception_ptr) {}));
  }

 private:
  static asio::awaitable<void> run(asio::awaitable<void> work, std::shared_ptr<bool> running) {
    co_await std::move(work);
    *running = false;
  }

  std::shared_ptr<bool> running_ = std::make_shared<bool>(false);
  std::shared_ptr<asio::cancellation_signal> cancel_;  // the latest child's
};

}  // namespace nolt_server::ingest
