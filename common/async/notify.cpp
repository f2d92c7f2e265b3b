#include "common/async/notify.h"

#include <mutex>

#include "common/async/detail/wait_queue.h"

namespace nolt {

using async_detail::Completions;
using async_detail::NoData;

struct Notify::State final : async_detail::WaitOwner {
  std::mutex mutex;
  bool permit = false;
  async_detail::WaitQueue<NoData> waiters;

  void notify_one() {
    Completions done;
    std::lock_guard lock(mutex);
    if (waiters.empty()) {
      permit = true;
    } else {
      waiters.grant(waiters.front(), done);
    }
  }
  bool take_locked() { return std::exchange(permit, false); }

  void withdraw(async_detail::Waiter& w) noexcept override {
    Completions done;
    std::lock_guard lock(mutex);
    waiters.withdraw(w, done);
  }
  void give_back(async_detail::Waiter&) noexcept override { notify_one(); }

  void abandon() {
    Completions done;
    std::lock_guard lock(mutex);
    waiters.fail_all(asio::error::operation_aborted, done);
  }
};

namespace {

asio::awaitable<void> wait_on(std::shared_ptr<Notify::State> s) {
  {
    std::lock_guard lock(s->mutex);
    if (s->take_locked()) co_return;
  }
  co_await async_detail::park_until(s->mutex, *s, s->waiters, NoData{},
                                    async_detail::Ready::granted,
                                    [&](auto&) { return s->take_locked(); });
  if (async_detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    s->notify_one();
    async_detail::throw_aborted();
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

}  // namespace nolt
