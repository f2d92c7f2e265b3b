// FIFO asynchronous mutex: the exclusive face of RwLock, with the same arrival order and the same
// abandonable waits.
//
//   Mutex registry_mutex;
//   MutexGuard g = co_await registry_mutex.lock();
#pragma once

#include <memory>
#include <optional>

#include "common/async/rw_lock.h"

namespace nolt::async {

using MutexGuard = ExclusiveGuard;

class Mutex {
 public:
  Mutex() : lock_(RwLock::create()) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  asio::awaitable<MutexGuard> lock() const { return lock_->lock_exclusive(); }
  std::optional<MutexGuard> try_lock() const { return lock_->try_lock_exclusive(); }

 private:
  std::shared_ptr<RwLock> lock_;
};

}  // namespace nolt::async
