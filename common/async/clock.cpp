#include "common/async/clock.h"

#include <boost/asio/steady_timer.hpp>

namespace nolt::async {

namespace {

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t epoch_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  asio::awaitable<void> sleep_until(time_point t) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

// Any point will do: only differences of steady instants mean something.
constexpr Clock::time_point kManualStart{std::chrono::hours(1)};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

ManualClock::ManualClock(std::int64_t epoch_ms) : start_epoch_ms_(epoch_ms) {
  timeline_.now = kManualStart;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(timeline_.mutex);
  return timeline_.now;
}

std::int64_t ManualClock::epoch_ms() const {
  auto since_start = std::chrono::duration_cast<std::chrono::milliseconds>(now() - kManualStart);
  return start_epoch_ms_ + since_start.count();
}

asio::awaitable<void> ManualClock::sleep_until(time_point t) const {
  Timeline& tl = timeline_;
  auto due = [&](auto&) { return tl.now >= t; };
  {
    std::lock_guard lock(tl.mutex);
    if (due(lock)) co_return;
  }
  co_await detail::park_until(tl.mutex, tl, tl.sleepers, t, detail::Ready::woken, due);
}

void ManualClock::advance(duration d) {
  Timeline& tl = timeline_;
  detail::Completions done;
  std::lock_guard lock(tl.mutex);
  tl.now += d;
  for (;;) {
    detail::WaitQueue<time_point>::Node* earliest = nullptr;
    tl.sleepers.for_each([&](auto& n) {
      if (n.data <= tl.now && (!earliest || n.data < earliest->data)) earliest = &n;
    });
    if (!earliest) return;
    tl.sleepers.wake(*earliest, done);
  }
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(timeline_.mutex);
  std::size_t n = 0;
  timeline_.sleepers.for_each([&](auto&) { ++n; });
  return n;
}

std::optional<Clock::time_point> ManualClock::next_wake() const {
  std::lock_guard lock(timeline_.mutex);
  std::optional<time_point> earliest;
  timeline_.sleepers.for_each([&](auto& n) {
    if (!earliest || n.data < *earliest) earliest = n.data;
  });
  return earliest;
}

void ManualClock::Timeline::withdraw(detail::Waiter& w) noexcept {
  detail::Completions done;
  std::lock_guard lock(mutex);
  sleepers.withdraw(w, done);
}

}  // namespace nolt::async
