/*
 * Keeps emptied row vectors for reuse under one mutex. give_back adds a vector, take removes one
 * of matching capacity and release_idle removes old ones; each adjusts kept_bytes_ by the same
 * slot_bytes figure, so the total stays equal to what kept_ holds.
 */
#include "nolt-server/src/ingest/row_storage.h"

#include <algorithm>

namespace nolt_server::ingest {

namespace {

// Counts the row slots only, not the heap memory of their strings.
constexpr std::size_t slot_bytes(std::size_t rows) {
  return rows * sizeof(clickhouse::MetricRow);
}

}  // namespace

std::vector<clickhouse::MetricRow> RowStorage::take(std::size_t capacity) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(kept_.begin(), kept_.end(),
                         [&](const Kept& k) { return k.rows.capacity() == capacity; });
  if (it == kept_.end()) return {};
  std::vector<clickhouse::MetricRow> rows = std::move(it->rows);
  *it = std::move(kept_.back());
  kept_.pop_back();
  kept_bytes_ -= slot_bytes(capacity);
  return rows;
}

void RowStorage::give_back(std::vector<clickhouse::MetricRow> rows) {
  // Tested before clear(), which sets the size to 0. Storage for 1024 rows that holds 1000 is not
  // full and is not kept.
  bool full = !rows.empty() && rows.size() == rows.capacity();
  rows.clear();  // the rows' strings are freed outside the lock
  if (!full) return;
  std::lock_guard lock(mutex_);
  if (kept_bytes_ + slot_bytes(rows.capacity()) > kKeptBytes) return;
  kept_bytes_ += slot_bytes(rows.capacity());
  kept_.push_back({std::move(rows), clock_->now()});
}

std::size_t RowStorage::release_idle(nolt::async::Clock::duration idle) {
  const nolt::async::Clock::time_point cutoff = clock_->now() - idle;
  std::vector<Kept> released;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  // Storage returned exactly `idle` ago is released too, since only a later return stays in front.
  auto idle_begin = std::stable_partition(kept_.begin(), kept_.end(),
                                          [&](const Kept& k) { return k.returned > cutoff; });
  for (auto it = idle_begin; it != kept_.end(); ++it) {
    kept_bytes_ -= slot_bytes(it->rows.capacity());
    released.push_back(std::move(*it));
  }
  kept_.erase(idle_begin, kept_.end());
  return released.size();
}

std::size_t RowStorage::kept() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace nolt_server::ingest
