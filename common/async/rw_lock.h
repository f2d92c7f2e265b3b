// FIFO-fair asynchronous reader-writer lock that guards no data.
//
// Any number of shared holders, or one exclusive holder. Requests are served strictly in arrival
// order: an exclusive request waiting at the head holds back every later request, shared ones
// included, and a release grants the whole run of shared requests up to the next exclusive one.
// A wait is abandoned by cancelling the awaiting coroutine (with_deadline, `||`, abort()): the
// request leaves the queue at once, the requests behind it move up, and the coroutine ends with
// operation_aborted. A grant that raced the cancellation is handed back as the coroutine resumes,
// so an abandoned wait never goes on to hold the lock. Waits never fail or time out by themselves.
//
// Locks are made by create() and shared by shared_ptr; each guard owns a reference, so the lock
// lives as long as any guard of it.
//
//   auto lock = RwLock::create();
//   ExclusiveGuard g = co_await lock->lock_exclusive();
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "common/async/asio.h"
#include "common/async/detail/wait_queue.h"

namespace nolt::async {

enum class LockMode { shared, exclusive };

class RwLock;

// Proof of holding a RwLock in mode M; releases it when destroyed. A moved-from guard holds
// nothing.
template <LockMode M>
class [[nodiscard]] RwLockGuard {
 public:
  RwLockGuard(RwLockGuard&&) noexcept = default;
  RwLockGuard& operator=(RwLockGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::move(other.lock_);
    }
    return *this;
  }
  ~RwLockGuard() { release(); }

 private:
  friend class RwLock;
  explicit RwLockGuard(std::shared_ptr<RwLock> lock) : lock_(std::move(lock)) {}
  void release();

  std::shared_ptr<RwLock> lock_;
};

using SharedGuard = RwLockGuard<LockMode::shared>;
using ExclusiveGuard = RwLockGuard<LockMode::exclusive>;

class RwLock final : public std::enable_shared_from_this<RwLock>, private detail::WaitOwner {
  struct Key {
    explicit Key() = default;
  };

 public:
  static std::shared_ptr<RwLock> create() { return std::make_shared<RwLock>(Key{}); }
  explicit RwLock(Key) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  asio::awaitable<SharedGuard> lock_shared() {
    return acquire<LockMode::shared>(shared_from_this());
  }
  asio::awaitable<ExclusiveGuard> lock_exclusive() {
    return acquire<LockMode::exclusive>(shared_from_this());
  }
  // Succeed only when the mode is free now and nobody is queued (no overtaking).
  std::optional<SharedGuard> try_lock_shared() { return try_acquire<LockMode::shared>(); }
  std::optional<ExclusiveGuard> try_lock_exclusive() { return try_acquire<LockMode::exclusive>(); }

 private:
  template <LockMode>
  friend class RwLockGuard;

  template <LockMode M>
  static asio::awaitable<RwLockGuard<M>> acquire(std::shared_ptr<RwLock> self);
  template <LockMode M>
  std::optional<RwLockGuard<M>> try_acquire();
  bool take_locked(LockMode mode);
  void release(LockMode mode);
  void grant_locked(detail::Completions& done);
  void withdraw(detail::Waiter& w) noexcept override;
  void give_back(detail::Waiter& w) noexcept override;

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitQueue<LockMode> waiters_;
};

template <LockMode M>
void RwLockGuard<M>::release() {
  if (auto lock = std::move(lock_)) lock->release(M);
}

}  // namespace nolt::async
