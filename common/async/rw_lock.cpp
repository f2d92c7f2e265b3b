#include "common/async/rw_lock.h"

namespace nolt::async {

using detail::park_until;
using detail::Ready;

template <LockMode M>
asio::awaitable<RwLockGuard<M>> RwLock::acquire(std::shared_ptr<RwLock> self) {
  if (auto guard = self->try_acquire<M>()) co_return std::move(*guard);
  co_await park_until(self->mutex_, *self, self->waiters_, M, Ready::granted,
                      [&](auto&) { return self->take_locked(M); });
  if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    self->release(M);
    detail::throw_aborted();
  }
  co_return RwLockGuard<M>(std::move(self));
}

template <LockMode M>
std::optional<RwLockGuard<M>> RwLock::try_acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!take_locked(M)) return std::nullopt;
  }
  return RwLockGuard<M>(shared_from_this());
}

template asio::awaitable<SharedGuard> RwLock::acquire(std::shared_ptr<RwLock>);
template asio::awaitable<ExclusiveGuard> RwLock::acquire(std::shared_ptr<RwLock>);
template std::optional<SharedGuard> RwLock::try_acquire();
template std::optional<ExclusiveGuard> RwLock::try_acquire();

bool RwLock::take_locked(LockMode mode) {
  if (!waiters_.empty() || writer_) return false;
  if (mode == LockMode::shared) {
    ++readers_;
  } else {
    if (readers_ > 0) return false;
    writer_ = true;
  }
  return true;
}

void RwLock::release(LockMode mode) {
  detail::Completions done;
  std::lock_guard lock(mutex_);
  if (mode == LockMode::shared) {
    --readers_;
  } else {
    writer_ = false;
  }
  grant_locked(done);
}

// Grants from the head: one exclusive request once the lock is free, or every shared request up
// to the next exclusive one while no writer holds it.
void RwLock::grant_locked(detail::Completions& done) {
  while (!waiters_.empty() && !writer_) {
    auto& head = waiters_.front();
    if (head.data == LockMode::exclusive) {
      if (readers_ > 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    waiters_.grant(head, done);
  }
}

void RwLock::withdraw(detail::Waiter& w) noexcept {
  detail::Completions done;
  std::lock_guard lock(mutex_);
  // The withdrawn request may have been the exclusive one holding back those behind it.
  if (waiters_.withdraw(w, done)) grant_locked(done);
}

void RwLock::give_back(detail::Waiter& w) noexcept {
  release(static_cast<detail::WaitQueue<LockMode>::Node&>(w).data);
}

}  // namespace nolt::async
