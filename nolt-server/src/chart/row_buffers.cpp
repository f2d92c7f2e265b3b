#include "nolt-server/src/chart/row_buffers.h"

#include <algorithm>
#include <utility>

namespace nolt_server::chart {

std::size_t RowBufferPool::bytes_of(const Buffers& b) {
  return sizeof(double) * (b.x.capacity() + b.values.capacity() + b.raw_values.capacity()) +
         b.kinds.capacity() + b.change_marks.capacity();
}

void RowBufferPool::reserve(SmoothedSeries& row, std::size_t points, bool raw) {
  if (points > 0 && row.x.capacity() == 0) {
    std::lock_guard lock(mutex_);
    // A set without raw values cannot serve a smoothed row without allocating.
    auto it = free_.lower_bound(points);
    while (it != free_.end() && raw && it->second.raw_values.capacity() < points) ++it;
    if (it != free_.end()) {
      Buffers& b = it->second;
      bytes_ -= bytes_of(b);
      row.x = std::move(b.x);
      row.values = std::move(b.values);
      row.kinds = std::move(b.kinds);
      row.change_marks = std::move(b.change_marks);
      row.raw_values = std::move(b.raw_values);  // empty either way; kept for the next owner
      free_.erase(it);
    }
  }
  // A polled run's rows grow by a few points a chart: fresh columns leave room for that, or the
  // next chart would find nothing in the pool that holds its rows.
  const std::size_t room = row.x.capacity() >= points ? points : points + points / 8;
  row.x.reserve(room);
  row.values.reserve(room);
  row.kinds.reserve(room);
  row.change_marks.reserve(room);
  if (raw) row.raw_values.reserve(room);
}

void RowBufferPool::give_back(std::span<SmoothedSeries> rows) {
  for (auto& row : rows) {
    Buffers b{std::move(row.x),     std::move(row.values),       std::move(row.raw_values),
              std::move(row.kinds), std::move(row.change_marks), clock_->now()};
    const std::size_t capacity = std::min(
        {b.x.capacity(), b.values.capacity(), b.kinds.capacity(), b.change_marks.capacity()});
    if (capacity == 0) continue;
    b.x.clear();
    b.values.clear();
    b.raw_values.clear();
    b.kinds.clear();
    b.change_marks.clear();
    const std::size_t size = bytes_of(b);
    std::vector<Buffers> evicted;  // freed after the lock is released
    std::lock_guard lock(mutex_);
    // Smaller sets make room for a larger one: they fit fewer of the rows to come.
    while (bytes_ + size > max_bytes_ && !free_.empty() && free_.begin()->first < capacity) {
      bytes_ -= bytes_of(free_.begin()->second);
      evicted.push_back(std::move(free_.begin()->second));
      free_.erase(free_.begin());
    }
    if (bytes_ + size > max_bytes_) continue;
    bytes_ += size;
    free_.emplace(capacity, std::move(b));
  }
}

std::size_t RowBufferPool::release_idle(nolt::async::Clock::duration idle) {
  const nolt::async::Clock::time_point cutoff = clock_->now() - idle;
  std::vector<Buffers> idle_sets;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  std::size_t released = 0;
  for (auto it = free_.begin(); it != free_.end();) {
    if (it->second.returned > cutoff) {
      ++it;
      continue;
    }
    released += bytes_of(it->second);
    idle_sets.push_back(std::move(it->second));
    it = free_.erase(it);
  }
  bytes_ -= released;
  return released;
}

std::size_t RowBufferPool::pooled_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

RowBufferPool& chart_row_buffers() {
  static RowBufferPool pool(std::size_t{512} << 20);
  return pool;
}

}  // namespace nolt_server::chart
