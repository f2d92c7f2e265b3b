// The stand-in's wall clock: the system's, shifted, or frozen by a test (control surface), so
// that inserted_at defaults and now64() can be driven without waiting.
#pragma once

#include <cstdint>
#include <mutex>

namespace clickhouse_standin {

class Clock {
 public:
  int64_t now_ms() const;
  // Sets the time; a frozen clock stays there until set, advanced or released.
  void set(int64_t ms, bool freeze);
  void advance(int64_t ms);
  void release();  // back to the system clock
  bool frozen() const;

 private:
  static int64_t system_ms();
  mutable std::mutex mu_;
  bool frozen_ = false;
  int64_t frozen_ms_ = 0;
  int64_t offset_ms_ = 0;
};

}  // namespace clickhouse_standin
