// Row storage of flushed cuts, kept for the next cuts of the same size. A steady stream fills
// cuts of one size (the previous flush's, reserved exactly), so handing that storage back saves
// a fresh multi-megabyte allocation, and its page faults, per flush.
//
// Only storage that was filled to its capacity is kept, and it is handed out only for an exact
// reservation of that capacity: a cut's row storage grows as it would without the pool, and its
// byte estimate (taken from the capacity) is the same. At most kKeptBytes of row slots stay idle,
// and storage that no cut has taken for a while is freed (release_idle): once the streams stop,
// their storage goes back to malloc.
// Thread-safe: cuts take storage on their streams, insert tasks give it back.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "common/async/clock.h"
#include "nolt-server/src/clickhouse/rows.h"

namespace nolt_server::ingest {

class RowStorage {
 public:
  static constexpr std::size_t kKeptBytes = 32u << 20;

  explicit RowStorage(std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock())
      : clock_(std::move(clock)) {}
  RowStorage(const RowStorage&) = delete;
  RowStorage& operator=(const RowStorage&) = delete;

  // Empty storage of exactly `capacity` rows when some is kept; otherwise an empty vector.
  std::vector<clickhouse::MetricRow> take(std::size_t capacity);
  // Destroys the rows; keeps the storage when it was full and room is left.
  void give_back(std::vector<clickhouse::MetricRow> rows);
  // Frees the storage given back longer than `idle` ago; returns how many were freed.
  std::size_t release_idle(nolt::async::Clock::duration idle);

  std::size_t kept() const;

 private:
  struct Kept {
    std::vector<clickhouse::MetricRow> rows;
    nolt::async::Clock::time_point returned;
  };

  const std::shared_ptr<const nolt::async::Clock> clock_;
  mutable std::mutex mutex_;
  std::vector<Kept> kept_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace nolt_server::ingest
