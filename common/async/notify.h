// Wakes one waiting task, or keeps one permit for the next wait when nobody waits.
//
// notify_one() hands the notification to the oldest waiter; with no waiter it stores a single
// permit (repeated calls still store one), which the next wait() takes at once. A wait abandoned
// by cancelling its coroutine after it was notified passes the notification on, so none is lost.
// Destroying the Notify ends the waits still parked on it with operation_aborted, since nothing
// could notify them any more.
//
//   Notify wake;
//   wake.notify_one();      // from any thread
//   co_await wake.wait();
#pragma once

#include <memory>

#include "common/async/asio.h"

namespace nolt::async {

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  asio::awaitable<void> wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nolt::async
