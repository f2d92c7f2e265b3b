// Bounded multi-producer single-consumer channel.
//
// send() waits while `capacity` items are queued; waiting senders are served in arrival order.
// Once the receiver is gone, send() fails with ReceiverGone, which hands the item back. recv()
// yields the items in order and, when every sender is gone and the queue is empty, std::nullopt.
// Abandoning a recv() (cancelling its coroutine) takes no item; abandoning a send() that is still
// waiting queues nothing. A sender can also learn that the receiver is gone without sending:
// receiver_gone() looks, receiver_dropped() waits for it. try_send() never waits: it queues the
// item at once or hands it back saying why (no room, or the receiver is gone).
//
//   auto [tx, rx] = mpsc_channel<Frame>(256);
//   if (!co_await tx.send(frame)) { /* receiver gone */ }
//   while (auto frame = co_await rx.recv()) write(*frame);
#pragma once

#include <cassert>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/async/asio.h"
#include "common/async/detail/sender_count.h"
#include "common/async/detail/wait_queue.h"

namespace nolt::async {

template <typename T>
class MpscReceiver;

template <typename T>
struct ReceiverGone {
  T item;
};

enum class TrySendError { full, receiver_gone };

// The refusal as text, for logs.
constexpr std::string_view try_send_error_text(TrySendError e) {
  return e == TrySendError::full ? "channel full" : "receiver gone";
}

template <typename T>
struct TrySendRefused {
  TrySendError reason;
  T item;
};

namespace detail {

template <typename T>
struct MpscState final : WaitOwner {
  explicit MpscState(std::size_t capacity) : capacity(capacity) {}

  // Queues the item unless the queue is full or others wait before it.
  bool push_locked(T& item, Completions& done) {
    if (!blocked.empty() || queue.size() >= capacity) return false;
    queue.push_back(std::move(item));
    receiving.wake_all(done);
    return true;
  }
  std::optional<T> pop_locked(Completions& done) {
    if (queue.empty()) return std::nullopt;
    std::optional<T> item(std::move(queue.front()));
    queue.pop_front();
    if (!blocked.empty()) {  // the oldest waiting sender takes the freed place
      auto& sender = blocked.front();
      queue.push_back(std::move(*sender.data));
      blocked.wake(sender, done);
    }
    return item;
  }

  void senders_gone_locked(Completions& done) { receiving.wake_all(done); }
  void withdraw(Waiter& w) noexcept override {
    Completions done;
    std::lock_guard lock(mutex);
    if (!blocked.withdraw(w, done) && !receiving.withdraw(w, done)) watching.withdraw(w, done);
  }

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitQueue<T*> blocked;  // senders waiting for room; each points at its item
  WaitQueue<NoData> receiving;
  WaitQueue<NoData> watching;  // waiting for the receiver to go
};

}  // namespace detail

template <typename T>
class MpscSender {
  using State = detail::MpscState<T>;

 public:
  // Queues the item, waiting for room; fails when the receiver is gone.
  asio::awaitable<std::expected<void, ReceiverGone<T>>> send(T item) const {
    return send_on(*this, std::move(item));
  }

  // Queues the item only if there is room now and no sender waits for it; never waits. A gone
  // receiver is reported as such even when the queue is also full.
  std::expected<void, TrySendRefused<T>> try_send(T item) const {
    State& s = count_.state();
    detail::Completions done;  // wakes the receiver after the mutex is released
    std::lock_guard lock(s.mutex);
    if (!s.receiver_alive) {
      return std::unexpected(TrySendRefused<T>{TrySendError::receiver_gone, std::move(item)});
    }
    if (!s.push_locked(item, done)) {
      return std::unexpected(TrySendRefused<T>{TrySendError::full, std::move(item)});
    }
    return {};
  }

  // Whether the receiver is gone, without sending.
  bool receiver_gone() const {
    State& s = count_.state();
    std::lock_guard lock(s.mutex);
    return !s.receiver_alive;
  }
  // Completes once the receiver is gone (at once if it is). Abandoning the wait changes nothing.
  asio::awaitable<void> receiver_dropped() const { return watch_on(*this); }

 private:
  template <typename U>
  friend std::pair<MpscSender<U>, MpscReceiver<U>> mpsc_channel(std::size_t);
  explicit MpscSender(std::shared_ptr<State> state) : count_(std::move(state)) {}

  // Holds a sender of its own, so the channel does not look closed while an item waits.
  static asio::awaitable<std::expected<void, ReceiverGone<T>>> send_on(MpscSender self, T item) {
    State& s = self.count_.state();
    bool gone = false;
    bool queued = false;
    auto attempt = [&](detail::Completions& done) {
      gone = !s.receiver_alive;
      queued = !gone && s.push_locked(item, done);
      return gone || queued;
    };
    {
      detail::Completions done;
      std::lock_guard lock(s.mutex);
      attempt(done);
    }
    if (!gone && !queued) {
      auto ec =
          co_await detail::park_until(s.mutex, s, s.blocked, &item, detail::Ready::woken, attempt);
      if (ec) gone = true;  // the receiver went away while the item waited
    }
    if (gone) co_return std::unexpected(ReceiverGone<T>{std::move(item)});
    co_return std::expected<void, ReceiverGone<T>>{};
  }

  static asio::awaitable<void> watch_on(MpscSender self) {
    State& s = self.count_.state();
    co_await detail::park_until(s.mutex, s, s.watching, detail::NoData{}, detail::Ready::woken,
                                [&](auto&) { return !s.receiver_alive; });
  }

  detail::SenderCount<State> count_;
};

template <typename T>
class MpscReceiver {
  using State = detail::MpscState<T>;

 public:
  MpscReceiver(MpscReceiver&&) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&& other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  // Fails the waiting and later sends; queued items are dropped.
  ~MpscReceiver() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed after the mutex is released
    detail::Completions done;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
    state_->blocked.fail_all(asio::error::shut_down, done);
    state_->watching.wake_all(done);
  }

  // The next item, or std::nullopt once every sender is gone and nothing is queued.
  asio::awaitable<std::optional<T>> recv() {
    auto take = [s = state_](detail::Completions& done) -> std::optional<std::optional<T>> {
      std::optional<T> item = s->pop_locked(done);
      if (!item && s->senders > 0) return std::nullopt;  // nothing yet
      return std::optional<std::optional<T>>(std::in_place, std::move(item));
    };
    return detail::take_or_park<std::optional<T>>(
        state_, &State::receiving, std::move(take),
        [s = state_] { return !s->queue.empty() || s->senders == 0; });
  }

 private:
  template <typename U>
  friend std::pair<MpscSender<U>, MpscReceiver<U>> mpsc_channel(std::size_t);
  explicit MpscReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// capacity >= 1.
template <typename T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc_channel(std::size_t capacity) {
  assert(capacity > 0);
  auto state = std::make_shared<detail::MpscState<T>>(capacity);
  return {MpscSender<T>(state), MpscReceiver<T>(state)};
}

}  // namespace nolt::async
