// The idle-memory task frees, period after period, what has been idle for its quiet period.
#include "nolt-server/src/startup/idle_memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/async/tests/test_loop.h"

namespace nolt_server::startup {
namespace {

using std::chrono::seconds;

// Time moves only through the manual clock, so ages are exact: storage given back at 0 s survives
// the ticks at 10 and 20 s and goes at 30 s. What is given back at 20 s is 20 s old at the 40 s
// tick and goes at 50 s, aged 30 s.
TEST(IdleMemory, EachPeriodFreesTheRowSetsAndStorageIdleForTheQuietPeriod) {
  auto clock = std::make_shared<nolt::async::ManualClock>();
  chart::RowBufferPool pool(1 << 20, clock);
  auto storage = std::make_shared<ingest::RowStorage>(clock);
  auto give_back = [&] {
    std::vector<chart::SmoothedSeries> rows(1);
    pool.reserve(rows[0], 1000, false);
    rows[0].x.push_back(1);
    pool.give_back(rows);
    storage->give_back(std::vector<clickhouse::MetricRow>(100));
  };
  give_back();
  nolt::testing::TestLoop loop;
  // The task gets a plain pointer to the pool, so the pool must outlive it.
  auto handle = loop.spawn(release_idle_memory(std::make_shared<const IdleMemoryRelease>(
      IdleMemoryRelease{.row_buffers = &pool,
                        .row_storage = storage,
                        .clock = clock,
                        .period = seconds(10),
                        .idle = seconds(25)})));
  // Lets the task reach its first wait while the clock still reads 0, so that its ticks line up
  // with the advances below.
  loop.settle();
  for (int tick = 1; tick <= 2; ++tick) {
    clock->advance(seconds(10));
    loop.settle();
    EXPECT_GT(pool.pooled_bytes(), 0u) << "tick " << tick;
    EXPECT_EQ(storage->kept(), 1u) << "tick " << tick;
  }
  give_back();  // at 20 s: idle for 10 s at the next tick
  clock->advance(seconds(10));
  loop.settle();
  EXPECT_EQ(storage->kept(), 1u) << "only the storage of 20 s ago is left";
  const std::size_t left = pool.pooled_bytes();
  EXPECT_GT(left, 0u);
  clock->advance(seconds(10));
  loop.settle();
  EXPECT_EQ(pool.pooled_bytes(), left) << "idle 20 s of 25";
  clock->advance(seconds(10));
  loop.settle();
  EXPECT_EQ(pool.pooled_bytes(), 0u);
  EXPECT_EQ(storage->kept(), 0u);
  // Ends the periodic task while the pool it points to still exists.
  handle.abort();
  loop.settle();
}

}  // namespace
}  // namespace nolt_server::startup
