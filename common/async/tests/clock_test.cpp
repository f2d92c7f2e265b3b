/*
 * Checks that ManualClock moves by advance() alone and wakes the sleepers that have come due.
 * Sleepers run on a TestLoop, so a test settles the loop after spawning to let them park, and
 * again after advancing or aborting to let them react.
 */
#include "common/async/clock.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/tests/test_loop.h"

namespace nolt::async {
namespace {

using namespace std::chrono_literals;
using testing::TestLoop;

TEST(ManualClock, AdvanceWakesDueSleepersEarliestFirst) {
  TestLoop loop;
  ManualClock clock;
  const auto start = clock.now();
  std::vector<int> woken;
  // Spawning in the order 3, 1, 2 shows that waking follows the due time and not the order of
  // arrival.
  for (int s : {3, 1, 2}) {
    loop.spawn([](const Clock& clock, Clock::time_point t, std::vector<int>& woken,
                  int s) -> asio::awaitable<void> {
      co_await clock.sleep_until(t);
      woken.push_back(s);
    }(clock, start + std::chrono::seconds(s), woken, s));
  }
  loop.settle();
  EXPECT_EQ(clock.sleepers(), 3u);
  clock.advance(2s);
  loop.settle();
  EXPECT_EQ(woken, (std::vector<int>{1, 2}));
  clock.advance(1s);
  loop.settle();
  EXPECT_EQ(woken, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, SleepUntilAPassedInstantReturnsAtOnce) {
  TestLoop loop;
  ManualClock clock;
  auto sleep = loop.spawn(clock.sleep_until(clock.now()));
  loop.settle();
  EXPECT_TRUE(sleep.finished());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, BothClocksMoveOnlyWithAdvance) {
  ManualClock clock(1'000);
  const auto start = clock.now();
  EXPECT_EQ(clock.epoch_ms(), 1'000);
  // Both readings move by the same step: 1,000 ms plus 1,500 ms gives an epoch of 2,500 ms.
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - start, 1500ms);
  EXPECT_EQ(clock.epoch_ms(), 2'500);
}

TEST(ManualClock, CancelledSleeperLeaves) {
  TestLoop loop;
  ManualClock clock;
  auto sleep = loop.spawn(clock.sleep_for(1s));
  loop.settle();
  EXPECT_EQ(clock.sleepers(), 1u);
  sleep.abort();
  loop.settle();
  EXPECT_EQ(clock.sleepers(), 0u);
  auto r = loop.outcome(std::move(sleep));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace nolt::async
