// Bounded broadcast channel: every receiver gets, in order, each item sent after it subscribed.
//
// send() never waits. The channel keeps the latest `capacity` items; a receiver that falls more
// than `capacity` items behind gets one BroadcastError{lagged, n} telling how many it missed, and
// then continues with the oldest item still kept. An item sent while nobody is subscribed is
// dropped. Once every sender is gone, receivers get the items still kept and then
// BroadcastError{closed}. Items are copied to each receiver. Abandoning a recv() (cancelling its
// coroutine) takes no item.
//
//   auto [tx, rx] = broadcast_channel<Change>(256);
//   auto rx2 = tx.subscribe();
//   tx.send(change);
//   auto got = co_await rx2.recv();  // a Change, {lagged, n} or {closed}
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/async/asio.h"
#include "common/async/detail/sender_count.h"
#include "common/async/detail/wait_queue.h"

namespace nolt::async {

struct BroadcastError {
  enum Kind { lagged, closed };
  Kind kind;
  std::uint64_t missed = 0;  // items skipped, for lagged
  bool operator==(const BroadcastError&) const = default;
};

namespace detail {

template <typename T>
struct BroadcastState final : WaitOwner {
  explicit BroadcastState(std::size_t capacity) : ring(capacity) {}

  // The item for a receiver whose next sequence number is `next`, if there is anything to report.
  std::optional<std::expected<T, BroadcastError>> take_locked(std::uint64_t& next) {
    const std::uint64_t cap = ring.size();
    if (sent - next > cap) {
      std::uint64_t missed = sent - cap - next;
      next = sent - cap;
      return std::unexpected(BroadcastError{BroadcastError::lagged, missed});
    }
    if (next < sent) return *ring[next++ % cap];
    if (senders == 0) return std::unexpected(BroadcastError{BroadcastError::closed});
    return std::nullopt;
  }
  bool ready_locked(std::uint64_t next) const { return next < sent || senders == 0; }
  void senders_gone_locked(Completions& done) { waiting.wake_all(done); }

  void withdraw(Waiter& w) noexcept override {
    Completions done;
    std::lock_guard lock(mutex);
    waiting.withdraw(w, done);
  }

  std::mutex mutex;
  std::vector<std::optional<T>> ring;
  std::uint64_t sent = 0;  // sequence number of the next item
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitQueue<NoData> waiting;
};

}  // namespace detail

template <typename T>
class BroadcastReceiver {
  using State = detail::BroadcastState<T>;

 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The next item, a lag report or closed; waits while there is nothing. The receiver must stay
  // in place (not be moved or destroyed) until the call returns.
  asio::awaitable<std::expected<T, BroadcastError>> recv() {
    return detail::take_or_park<std::expected<T, BroadcastError>>(
        state_, &State::waiting,
        [this, s = state_](detail::Completions&) { return s->take_locked(next_); },
        [this, s = state_] { return s->ready_locked(next_); });
  }


 private:
  template <typename>
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<State> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  std::shared_ptr<State> state_;
  std::uint64_t next_;
};

template <typename T>
class BroadcastSender {
  using State = detail::BroadcastState<T>;

 public:
  // Keeps the item for every receiver subscribed now and returns how many there are; never waits.
  std::size_t send(T item) const {
    State& s = count_.state();
    std::optional<T> replaced;  // destroyed after the mutex is released
    detail::Completions done;
    std::lock_guard lock(s.mutex);
    if (s.receivers == 0) return 0;
    auto& slot = s.ring[s.sent++ % s.ring.size()];
    replaced = std::exchange(slot, std::move(item));
    s.waiting.wake_all(done);
    return s.receivers;
  }

  // A receiver of the items sent from now on.
  BroadcastReceiver<T> subscribe() const {
    State& s = count_.state();
    std::lock_guard lock(s.mutex);
    ++s.receivers;
    return BroadcastReceiver<T>(count_.shared_state(), s.sent);
  }

 private:
  template <typename U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t);
  explicit BroadcastSender(std::shared_ptr<State> state) : count_(std::move(state)) {}

  detail::SenderCount<State> count_;
};

// capacity >= 1.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  assert(capacity > 0);
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> tx(std::move(state));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace nolt::async
