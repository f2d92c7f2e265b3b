/*
 * Prints download progress from the byte totals its caller passes in, measured against a steady
 * clock that starts at construction. Updates within a second of the last printed line, or of the
 * start, print nothing, so a short transfer shows only its final line.
 */
#include "local-runtime/src/freeze/transfer_meter.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

namespace nolt_local::freeze {

TransferMeter::TransferMeter(std::ostream& out, std::string name, uint64_t size)
    : out_(out), name_(std::move(name)), size_(size) {}

double TransferMeter::megabytes_per_second(uint64_t bytes) const {
  std::chrono::duration<double> elapsed = Clock::now() - start_;
  // Megabytes are decimal, and the time counts as at least one millisecond to avoid dividing by
  // zero.
  return static_cast<double>(bytes) / 1e6 / std::max(elapsed.count(), 1e-3);
}

void TransferMeter::update(uint64_t bytes) {
  Clock::time_point now = Clock::now();
  if (now - last_ < std::chrono::seconds(1)) return;
  last_ = now;
  // An empty file counts as 100%.
  out_ << fmt::format("{}: {} of {} bytes ({}%), {:.1f} MB/s\n", name_, bytes, size_,
                      size_ ? bytes * 100 / size_ : 100, megabytes_per_second(bytes));
  out_.flush();
}

// Reports the expected size, so call it only after a complete transfer.
void TransferMeter::finish() {
  std::chrono::duration<double> elapsed = Clock::now() - start_;
  out_ << fmt::format("{}: {} bytes in {:.1f} s, {:.1f} MB/s\n", name_, size_, elapsed.count(),
                      megabytes_per_second(size_));
  out_.flush();
}

}  // namespace nolt_local::freeze
