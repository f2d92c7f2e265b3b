// The race a real deadline can lose, made deterministic: a wait parked under a deadline whose
// deadline fires and whose wait is satisfied before the waiting task runs again. Such a wait
// must still end abandoned, and leave what satisfied it to others.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "common/async/clock.h"
#include "common/async/deadline.h"
#include "common/async/tests/test_loop.h"

namespace nolt::testing {

template <typename T>
class DeadlineRace {
 public:
  // Starts `wait` under a deadline and lets it park.
  DeadlineRace(TestLoop& loop, asio::awaitable<T> wait)
      : loop_(loop), task_(loop.spawn(async::with_deadline(clock_, kLimit, std::move(wait)))) {
    loop_.settle();
  }

  // Fires the deadline, then `satisfy()`, then runs the loop: true when the wait timed out.
  bool times_out_despite(const std::function<void()>& satisfy) {
    clock_.advance(kLimit);
    satisfy();
    auto r = loop_.outcome(std::move(*task_));
    return r && *r && !**r && (**r).error().kind() == ErrorKind::timeout;
  }

 private:
  static constexpr std::chrono::seconds kLimit{1};
  TestLoop& loop_;
  async::ManualClock clock_;
  std::optional<async::JoinHandle<async::DeadlineResult<T>>> task_;
};

}  // namespace nolt::testing
