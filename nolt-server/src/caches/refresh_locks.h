// Refresh locks: one asynchronous lock per cache key, so that only one task refreshes a key at a
// time while the others wait for it and then find its result. One registry per key kind; each
// key's lock guards a Slot of that kind (an empty struct when there is nothing to share).
//
// The registry holds weak references only: a key's lock lives while a handle (or another strong
// reference) does, and a dead entry is swept by the next acquire. Handles are move-only, so every
// strong reference a handle holds was taken under the registry mutex, which keeps release's
// "am I the last one" test exact. Drop a guard before its handle.
//
//   auto locks = RefreshLocks<SeriesKey, SeriesRefreshSlot, SeriesKeyHash>::create();
//   auto handle = locks->acquire(key);        // waits for the registry mutex only
//   auto guard = co_await handle.lock();      // FIFO among the key's waiters
//   guard.slot().published = ...;
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async/mutex.h"

namespace nolt_server::caches {

template <typename Key, typename Slot, typename Hash>
class RefreshLocks : public std::enable_shared_from_this<RefreshLocks<Key, Slot, Hash>> {
  struct Lock {
    nolt::async::Mutex mutex;
    Slot slot{};
  };
  struct Private {
    explicit Private() = default;
  };

 public:
  // Owns the key's lock while it lives; gives access to the slot.
  class Guard {
   public:
    Slot& slot() const { return *slot_; }

   private:
    friend class RefreshLocks;
    Guard(nolt::async::MutexGuard guard, Slot* slot) : guard_(std::move(guard)), slot_(slot) {}
    nolt::async::MutexGuard guard_;
    Slot* slot_;
  };

  class Handle {
   public:
    Handle(Handle&& other) noexcept = default;
    Handle& operator=(Handle&& other) noexcept {
      if (this != &other) {
        release();
        key_ = std::move(other.key_);
        registry_ = std::move(other.registry_);
        lock_ = std::move(other.lock_);
      }
      return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { release(); }

    const Key& key() const { return key_; }
    // Waits until the key's lock is free; waiters are served in arrival order.
    // The handle must outlive the guard. Only a raw pointer enters the wait, so a waiting lock()
    // adds no strong reference.
    boost::asio::awaitable<Guard> lock() const { return lock_on(lock_.get()); }
    // Another handle of the same key (taken under the registry mutex like any acquire).
    Handle another() const { return registry_->acquire(key_); }
    // Same lock object as `other`.
    bool same_lock(const Handle& other) const { return lock_ == other.lock_; }
    // A strong reference outside any handle, for tests of the sweep.
    std::shared_ptr<const void> keep_alive() const { return lock_; }

   private:
    friend class RefreshLocks;
    static boost::asio::awaitable<Guard> lock_on(Lock* lock) {
      nolt::async::MutexGuard g = co_await lock->mutex.lock();
      co_return Guard(std::move(g), &lock->slot);
    }
    Handle(Key key, std::shared_ptr<RefreshLocks> registry, std::shared_ptr<Lock> lock)
        : key_(std::move(key)), registry_(std::move(registry)), lock_(std::move(lock)) {}
    void release() {
      if (!registry_) return;
      registry_->release(key_, lock_);
      lock_.reset();
      registry_.reset();
    }

    Key key_;
    std::shared_ptr<RefreshLocks> registry_;
    std::shared_ptr<Lock> lock_;
  };

  static std::shared_ptr<RefreshLocks> create() {
    return std::make_shared<RefreshLocks>(Private{});
  }
  explicit RefreshLocks(Private) {}
  RefreshLocks(const RefreshLocks&) = delete;
  RefreshLocks& operator=(const RefreshLocks&) = delete;

  // The key's handle: its live lock, or a new one.
  Handle acquire(const Key& key) {
    std::shared_ptr<Lock> lock;
    {
      std::lock_guard g(mutex_);
      std::erase_if(map_, [](const auto& entry) { return entry.second.expired(); });
      auto it = map_.find(key);
      if (it != map_.end()) lock = it->second.lock();
      if (!lock) {
        lock = std::make_shared<Lock>();
        map_.insert_or_assign(key, std::weak_ptr<Lock>(lock));
      }
    }
    return Handle(key, this->shared_from_this(), std::move(lock));
  }

  // Entries in the map, dead ones included.
  std::size_t entries() const {
    std::lock_guard g(mutex_);
    return map_.size();
  }

 private:
  void release(const Key& key, const std::shared_ptr<Lock>& lock) {
    std::lock_guard g(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return;
    // The same lock object, not merely an equal key: a dead entry may have been replaced.
    bool same = !it->second.owner_before(lock) && !lock.owner_before(it->second);
    if (same && lock.use_count() == 1) map_.erase(it);
  }

  mutable std::mutex mutex_;
  std::unordered_map<Key, std::weak_ptr<Lock>, Hash> map_;
};

}  // namespace nolt_server::caches
