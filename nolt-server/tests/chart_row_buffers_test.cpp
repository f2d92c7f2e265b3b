/*
 * Checks how RowBufferPool lends storage for a row's columns and takes it back. A row reserves
 * room, is filled, and returns through give_back, which empties it and keeps its storage as one
 * set for a later reserve. Reuse is recognised by the address of a column, so the tests note
 * data() before giving a row back. They cover which set is chosen, the byte bound, release after
 * idle time, and use from several threads.
 */
#include "nolt-server/src/chart/row_buffers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace nolt_server::chart {
namespace {

// A row as the preparation leaves it: its columns filled up to `points`.
SmoothedSeries filled_row(RowBufferPool& pool, std::size_t points, bool raw) {
  // Filling within the reserved room does not reallocate, so the columns keep the pool's
  // addresses. A point takes 18 bytes (two doubles and two single bytes), or 26 with raw values.
  SmoothedSeries row;
  pool.reserve(row, points, raw);
  row.x.assign(points, 1.0);
  row.values.assign(points, 2.0);
  row.kinds.assign(points, 0);
  row.change_marks.assign(points, mark_new);
  if (raw) row.raw_values.assign(points, 3.0);
  return row;
}

TEST(ChartRowBuffers, AReturnedRowServesTheNextOneEmpty) {
  RowBufferPool pool(1 << 20);
  std::vector<SmoothedSeries> rows;
  rows.push_back(filled_row(pool, 1000, true));
  const double* x = rows[0].x.data();
  const double* raw = rows[0].raw_values.data();
  pool.give_back(rows);
  EXPECT_TRUE(rows[0].x.empty() && rows[0].values.empty() && rows[0].kinds.empty());
  EXPECT_GT(pool.pooled_bytes(), 1000 * 26 - 1);

  SmoothedSeries next;
  pool.reserve(next, 800, true);
  EXPECT_EQ(next.x.data(), x);
  EXPECT_EQ(next.raw_values.data(), raw);
  EXPECT_TRUE(next.x.empty() && next.values.empty() && next.raw_values.empty() &&
              next.kinds.empty() && next.change_marks.empty());
  EXPECT_GE(next.change_marks.capacity(), 800u);
  // Only storage lying in the pool is counted; a set in use by a row is not.
  EXPECT_EQ(pool.pooled_bytes(), 0u);
}

TEST(ChartRowBuffers, TheSmallestSetThatHoldsTheRowIsTaken) {
  struct Case {
    const char* name;
    std::size_t points;
    bool raw;
    int taken;  // index of the pooled row whose x is reused; -1 for a fresh allocation
  };
  const Case cases[] = {
      {"fits the smallest", 100, false, 0},
      {"fits the middle only", 500, false, 1},
      {"raw needs a set with raw values", 100, true, 2},
      {"larger than every set", 5000, false, -1},
      {"nothing asked", 0, false, -1},
  };
  for (const auto& c : cases) {
    // Reserving removes a set from the pool, so each case needs a fresh one.
    RowBufferPool pool(1 << 20);
    std::vector<SmoothedSeries> rows;
    rows.push_back(filled_row(pool, 200, false));
    rows.push_back(filled_row(pool, 1000, false));
    rows.push_back(filled_row(pool, 2000, true));
    std::vector<const double*> x;
    for (const auto& r : rows) x.push_back(r.x.data());
    pool.give_back(rows);

    SmoothedSeries row;
    pool.reserve(row, c.points, c.raw);
    // With taken at -1 no address may match. The pool still owns all three sets then, so the
    // allocator cannot hand out one of their addresses by chance.
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(row.x.data() == x[i], static_cast<int>(i) == c.taken) << c.name;
    }
    EXPECT_GE(row.x.capacity(), c.points) << c.name;
    if (c.raw) {
      EXPECT_GE(row.raw_values.capacity(), c.points) << c.name;
    }
  }
}

TEST(ChartRowBuffers, KeepsNoMoreThanItsBoundPreferringLargerSets) {
  RowBufferPool pool(50'000);
  RowBufferPool fresh(0);  // keeps nothing: every row it reserves is newly allocated
  std::vector<SmoothedSeries> rows;
  // 1,000 points get room for 1,125: 20,250 bytes each.
  for (int i = 0; i < 4; ++i) rows.push_back(filled_row(fresh, 1000, false));
  pool.give_back(rows);
  // Two sets fit in 50,000 bytes; a third would make 60,750.
  EXPECT_EQ(pool.pooled_bytes(), 40'500u);
  for (const auto& r : rows) EXPECT_EQ(r.x.capacity(), 0u);  // also the two that were dropped

  // A larger set evicts the smaller ones it needs room for (here both); a smaller one that does
  // not fit evicts nothing and is dropped.
  std::vector<SmoothedSeries> larger;
  larger.push_back(filled_row(fresh, 1500, false));
  // With the same eighth of spare room, 1,500 points take about 30,370 bytes. Together with even
  // one kept set of 20,250 that exceeds the bound, so both must go.
  const std::size_t larger_bytes = larger[0].x.capacity() * 18;
  pool.give_back(larger);
  EXPECT_EQ(pool.pooled_bytes(), larger_bytes);
  std::vector<SmoothedSeries> smaller;
  smaller.push_back(filled_row(fresh, 1000, false));
  pool.give_back(smaller);
  EXPECT_EQ(pool.pooled_bytes(), larger_bytes);
}

TEST(ChartRowBuffers, AGrowingRowStillFitsTheSetItLeft) {
  RowBufferPool pool(1 << 20);
  std::vector<SmoothedSeries> rows;
  rows.push_back(filled_row(pool, 10'000, false));
  const double* x = rows[0].x.data();
  pool.give_back(rows);
  SmoothedSeries next;
  // The spare room from the first reserve covers the 100 extra points. Without it, a row that
  // grows a little between requests would never fit its own old set.
  pool.reserve(next, 10'100, false);
  EXPECT_EQ(next.x.data(), x);
}

TEST(ChartRowBuffers, SetsIdleLongerThanTheQuietPeriodAreFreed) {
  using std::chrono::seconds;
  // Time moves only through advance, so the idle times below are exact.
  auto clock = std::make_shared<nolt::async::ManualClock>();
  RowBufferPool pool(1 << 20, clock);
  auto give = [&](std::size_t points) {
    std::vector<SmoothedSeries> rows;
    rows.push_back(filled_row(pool, points, false));
    const double* x = rows[0].x.data();
    pool.give_back(rows);
    return x;
  };
  give(1000);
  const std::size_t older = pool.pooled_bytes();
  clock->advance(seconds(20));
  const double* newer = give(2000);
  const std::size_t both = pool.pooled_bytes();

  // The first set has now been idle for 30 seconds and the second for 10.
  clock->advance(seconds(10));
  EXPECT_EQ(pool.release_idle(seconds(31)), 0u) << "neither has been idle that long";
  EXPECT_EQ(pool.release_idle(seconds(30)), older) << "idle exactly the period";
  EXPECT_EQ(pool.pooled_bytes(), both - older);

  SmoothedSeries row;
  pool.reserve(row, 500, false);
  EXPECT_EQ(row.x.data(), newer) << "the set given back later still serves";
  // A period of zero would free any set still pooled, so 0 bytes shows that the reserve took the
  // last one.
  EXPECT_EQ(pool.release_idle(seconds(0)), 0u);
}

TEST(ChartRowBuffers, RowsComeAndGoFromManyThreads) {
  RowBufferPool pool(1 << 22);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 200; ++i) {
        std::vector<SmoothedSeries> rows;
        // Sizes vary from 100 to 999 points, so sets of many sizes pass between the threads.
        rows.push_back(filled_row(pool, 100 + static_cast<std::size_t>((i * 37 + t) % 900), true));
        ASSERT_EQ(rows[0].x.size(), rows[0].raw_values.size());
        pool.give_back(rows);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(pool.pooled_bytes(), std::size_t{1} << 22);
}

}  // namespace
}  // namespace nolt_server::chart
