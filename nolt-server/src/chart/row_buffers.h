// Row buffers: the column vectors of chart rows, kept between charts. A chart's rows take 18 to
// 26 bytes a point and are all freed when it answers; without a pool the next chart, on whichever
// worker thread runs it, faults the same amount in again from that thread's own heap. One pool
// for the process, bounded by bytes (what does not fit goes back to malloc), safe from any thread.
// A set that no chart has taken for a while goes back to malloc too (release_idle): a burst of
// large charts must not pin its memory for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/async/clock.h"
#include "nolt-server/src/chart/smoothed_series.h"

namespace nolt_server::chart {

class RowBufferPool {
 public:
  explicit RowBufferPool(std::size_t max_bytes, std::shared_ptr<const nolt::async::Clock> clock =
                                                    nolt::async::system_clock())
      : max_bytes_(max_bytes), clock_(std::move(clock)) {}
  RowBufferPool(const RowBufferPool&) = delete;
  RowBufferPool& operator=(const RowBufferPool&) = delete;

  // Reserves `points` elements in each of row's x, values, kinds and change_marks (raw_values
  // too when `raw`), from the smallest pooled set that holds them, else from malloc.
  void reserve(SmoothedSeries& row, std::size_t points, bool raw);
  // Takes the rows' column vectors back, emptied, while they fit the bound.
  void give_back(std::span<SmoothedSeries> rows);
  // Frees the sets given back longer than `idle` ago; returns the bytes freed.
  std::size_t release_idle(nolt::async::Clock::duration idle);

  std::size_t pooled_bytes() const;

 private:
  struct Buffers {
    std::vector<double> x, values, raw_values;
    std::vector<std::uint8_t> kinds, change_marks;
    nolt::async::Clock::time_point returned{};
  };
  static std::size_t bytes_of(const Buffers& b);

  mutable std::mutex mutex_;
  std::multimap<std::size_t, Buffers> free_;  // by the capacity every column holds
  std::size_t bytes_ = 0;
  const std::size_t max_bytes_;
  const std::shared_ptr<const nolt::async::Clock> clock_;
};

// The process's pool: 512 MiB, the rows of one chart of 100 series of 200,000 smoothed points.
// The server releases its idle sets (startup/idle_memory.h).
RowBufferPool& chart_row_buffers();

}  // namespace nolt_server::chart
