// The progress of one download as lines on a stream: the file, the bytes so far of its size and
// the rate since the start, at most once a second, then one line for the whole transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace nolt_local::freeze {

class TransferMeter {
 public:
  TransferMeter(std::ostream& out, std::string name, uint64_t size);
  TransferMeter(const TransferMeter&) = delete;
  TransferMeter& operator=(const TransferMeter&) = delete;

  void update(uint64_t bytes);
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  double megabytes_per_second(uint64_t bytes) const;

  std::ostream& out_;
  std::string name_;
  uint64_t size_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_ = start_;
};

}  // namespace nolt_local::freeze
