/*
 * Wakes parked tasks by way of a generation counter, guarded by the same mutex as the wait queue.
 * listen() hands out the current generation as a ticket, wait() completes once the generation
 * differs from it, and wake_all() advances it and wakes the queue. The destructor fails the waits
 * that are still parked.
 */
#include "common/async/wake_all.h"

#include <mutex>

#include "common/async/detail/wait_queue.h"

namespace nolt::async {

using detail::Completions;
using detail::NoData;

struct WakeAll::State final : detail::WaitOwner {
  std::mutex mutex;
  std::uint64_t generation = 0;
  detail::WaitQueue<NoData> waiters;

  void withdraw(detail::Waiter& w) noexcept override {
    // Declared before the lock and so destroyed after it, when the mutex is already free.
    Completions done;
    std::lock_guard lock(mutex);
    waiters.withdraw(w, done);
  }
  void abandon() {
    Completions done;
    std::lock_guard lock(mutex);
    waiters.fail_all(asio::error::operation_aborted, done);
  }
};

namespace {

// Holds the state by value, so a wait in progress keeps the mutex and queue alive after the
// WakeAll is gone.
asio::awaitable<void> wait_on(std::shared_ptr<WakeAll::State> s, WakeAll::Ticket ticket) {
  auto ec = co_await detail::park_until(s->mutex, *s, s->waiters, NoData{}, detail::Ready::woken,
                                        [&](auto&) { return s->generation != ticket; });
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace

WakeAll::WakeAll() : state_(std::make_shared<State>()) {}
WakeAll::~WakeAll() {
  state_->abandon();
}

WakeAll::Ticket WakeAll::listen() const {
  std::lock_guard lock(state_->mutex);
  return state_->generation;
}

void WakeAll::wake_all() {
  Completions done;
  std::lock_guard lock(state_->mutex);
  // Advanced under the lock that also covers the queue, so no waiter can check the old generation
  // and then park after the wake-up.
  ++state_->generation;
  state_->waiters.wake_all(done);
}

asio::awaitable<void> WakeAll::wait(Ticket ticket) {
  return wait_on(state_, ticket);
}

}  // namespace nolt::async
