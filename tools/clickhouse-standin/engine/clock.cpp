#include "tools/clickhouse-standin/engine/clock.h"

#include <chrono>

namespace clickhouse_standin {

int64_t Clock::system_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t Clock::now_ms() const {
  std::lock_guard lock(mu_);
  return frozen_ ? frozen_ms_ : system_ms() + offset_ms_;
}

void Clock::set(int64_t ms, bool freeze) {
  std::lock_guard lock(mu_);
  frozen_ = freeze;
  frozen_ms_ = ms;
  offset_ms_ = ms - system_ms();
}

void Clock::advance(int64_t ms) {
  std::lock_guard lock(mu_);
  frozen_ms_ += ms;
  offset_ms_ += ms;
}

void Clock::release() {
  std::lock_guard lock(mu_);
  frozen_ = false;
  offset_ms_ = 0;
}

bool Clock::frozen() const {
  std::lock_guard lock(mu_);
  return frozen_;
}

}  // namespace clickhouse_standin
