/*
 * A notification is either granted to the front waiter or kept as one flag, under the same mutex;
 * a wait tries the flag first and parks only without it.
 */
#include "common/async/notify.h"

#include <mutex>

#include "common/async/detail/wait_queue.h"

namespace nolt::async {

using detail::Completions;
using detail::NoData;

struct Notify::State final : detail::WaitOwner {
  std::mutex mutex;
  bool permit = false;
  detail::WaitQueue<NoData> waiters;

  void notify_one() {
    // Declared before the lock, so it is destroyed after the mutex is released.
    Completions done;
    std::lock_guard lock(mutex);
    if (waiters.empty()) {
      permit = true;
    } else {
      waiters.grant(waiters.front(), done);
    }
  }
  bool take_locked() { return std::exchange(permit, false); }

  void withdraw(detail::Waiter& w) noexcept override {
    Completions done;
    std::lock_guard lock(mutex);
    waiters.withdraw(w, done);
  }
  // Locks the mutex itself, so the caller must not hold it.
  void give_back(detail::Waiter&) noexcept override { notify_one(); }

  void abandon() {
    Completions done;
    std::lock_guard lock(mutex);
    waiters.fail_all(asio::error::operation_aborted, done);
  }
};

namespace {

// Shares ownership, so the state outlives a Notify destroyed during the wait.
asio::awaitable<void> wait_on(std::shared_ptr<Notify::State> s) {
  {
    std::lock_guard lock(s->mutex);
    if (s->take_locked()) co_return;
  }
  // Tries the flag again, since notify_one() may have set it after the lock above was released.
  co_await detail::park_until(s->mutex, *s, s->waiters, NoData{}, detail::Ready::granted,
                              [&](auto&) { return s->take_locked(); });
  if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    s->notify_one();
    detail::throw_aborted();
  }
}

}  // namespace

Notify::Notify() : state_(std::make_shared<State>()) {}
Notify::~Notify() {
  state_->abandon();
}

void Notify::notify_one() {
  state_->notify_one();
}

asio::awaitable<void> Notify::wait() {
  return wait_on(state_);
}

}  // namespace nolt::async
