// FIFO multi-permit semaphore that can be closed.
//
// acquire(n) waits until n permits are free and every earlier request has been served, so a large
// request is never starved by a stream of small ones. close() fails every waiting and every later
// acquire with SemaphoreClosed; permits already out stay valid and still come back. A wait is
// abandoned by cancelling the awaiting coroutine, as with RwLock: the request leaves the queue,
// those behind it move up, and permits granted in a race with the cancellation go back.
//
// A grant can be split one permit at a time (take_one), so a holder can lend single permits to
// work that may outlive it.
//
// Semaphores are made by create() and shared by shared_ptr; each Permit owns a reference and
// returns its permits when destroyed.
//
//   auto sem = Semaphore::create(8);
//   auto permit = co_await sem->acquire(3);
//   if (!permit) return unavailable("shutting down");
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "common/async/asio.h"
#include "common/async/detail/wait_queue.h"

namespace nolt::async {

struct SemaphoreClosed {};

class Semaphore;

// Permits taken from a Semaphore; returned when destroyed. A moved-from Permit holds none.
class [[nodiscard]] Permit {
 public:
  Permit(Permit&& other) noexcept
      : sem_(std::move(other.sem_)), count_(std::exchange(other.count_, 0)) {}
  Permit& operator=(Permit&& other) noexcept;
  ~Permit() { release(); }

  std::size_t count() const { return count_; }

  // Splits one permit off into a Permit of its own, which returns it independently; nothing when
  // none is held. Not safe against a concurrent call on the same Permit: its owner serialises.
  std::optional<Permit> take_one();

 private:
  friend class Semaphore;
  Permit(std::shared_ptr<Semaphore> sem, std::size_t count) : sem_(std::move(sem)), count_(count) {}
  void release();

  std::shared_ptr<Semaphore> sem_;
  std::size_t count_;
};

class Semaphore final : public std::enable_shared_from_this<Semaphore>, private detail::WaitOwner {
  struct Key {
    explicit Key() = default;
  };

 public:
  static std::shared_ptr<Semaphore> create(std::size_t permits) {
    return std::make_shared<Semaphore>(Key{}, permits);
  }
  Semaphore(Key, std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  asio::awaitable<std::expected<Permit, SemaphoreClosed>> acquire(std::size_t n = 1) {
    return acquire_on(shared_from_this(), n);
  }
  void close();
  bool closed() const;
  std::size_t available() const;

 private:
  friend class Permit;
  enum class Outcome { waiting, taken, closed };

  static asio::awaitable<std::expected<Permit, SemaphoreClosed>> acquire_on(
      std::shared_ptr<Semaphore> self, std::size_t n);
  Outcome take_locked(std::size_t n);
  void release(std::size_t n);
  void grant_locked(detail::Completions& done);
  void withdraw(detail::Waiter& w) noexcept override;
  void give_back(detail::Waiter& w) noexcept override;

  mutable std::mutex mutex_;
  std::size_t available_;
  bool closed_ = false;
  detail::WaitQueue<std::size_t> waiters_;
};

}  // namespace nolt::async
