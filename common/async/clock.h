// Injectable time: a monotonic instant, the wall clock in milliseconds since the Unix epoch, and a
// sleep on the same time base.
//
// Code that measures or bounds time takes a Clock instead of reading the system clocks, so a test
// can hand it a ManualClock and move time by hand: nothing moves a ManualClock but advance(), and
// its sleepers wake when advance() reaches their instant. system_clock() is the real one.
//
//   co_await clock.sleep_for(std::chrono::seconds(1));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/async/asio.h"
#include "common/async/detail/wait_queue.h"

namespace nolt::async {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual std::int64_t epoch_ms() const = 0;
  // Completes once now() has reached `t`, at once if it has. Cancelling the awaiting coroutine
  // ends the sleep with operation_aborted. The clock must outlive the sleep.
  virtual asio::awaitable<void> sleep_until(time_point t) const = 0;
  asio::awaitable<void> sleep_for(duration d) const { return sleep_until(now() + d); }
};

// steady_clock, system_clock and steady timers.
std::shared_ptr<const Clock> system_clock();

// A clock for tests. Thread-safe; must outlive its sleepers.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t epoch_ms = 1'700'000'000'000);
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  time_point now() const override;
  std::int64_t epoch_ms() const override;
  asio::awaitable<void> sleep_until(time_point t) const override;

  // Moves both clocks forward by d and wakes every sleeper whose instant has come, earliest first.
  void advance(duration d);
  // How many sleepers wait now, for a test that must advance only once a sleep has begun.
  std::size_t sleepers() const;
  // The instant the earliest sleeper waits for, none when none waits: a test can move time to a
  // short pause's end and never past a longer wait that runs beside it.
  std::optional<time_point> next_wake() const;

 private:
  struct Timeline final : detail::WaitOwner {
    void withdraw(detail::Waiter& w) noexcept override;
    std::mutex mutex;
    time_point now;
    detail::WaitQueue<time_point> sleepers;
  };

  const std::int64_t start_epoch_ms_;
  mutable Timeline timeline_;
};

}  // namespace nolt::async
