#include "common/async/wake_all.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "common/async/tests/test_loop.h"

namespace nolt::async {
namespace {

using testing::TestLoop;

TEST(WakeAll, WakesEveryWaiterAtOnce) {
  TestLoop loop;
  WakeAll signal;
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(loop.spawn(signal.wait(signal.listen())));
  loop.settle();
  for (auto& w : waiters) EXPECT_FALSE(w.finished());
  signal.wake_all();
  loop.settle();
  for (auto& w : waiters) EXPECT_TRUE(w.finished());
}

// The window between the re-check and the wait: a wake given there completes the wait at once.
TEST(WakeAll, WakeBetweenListenAndWaitIsNotMissed) {
  TestLoop loop;
  WakeAll signal;
  auto ticket = signal.listen();
  signal.wake_all();
  auto late = loop.spawn(signal.wait(ticket));
  auto fresh = loop.spawn(signal.wait(signal.listen()));
  loop.settle();
  EXPECT_TRUE(late.finished()) << "the wake-up before the wait was missed";
  EXPECT_FALSE(fresh.finished()) << "a ticket taken after the wake-up completed without one";
  signal.wake_all();
  loop.settle();
  EXPECT_TRUE(fresh.finished());
}

TEST(WakeAll, AbandonedWaitLeavesTheQueue) {
  TestLoop loop;
  WakeAll signal;
  auto abandoned = loop.spawn(signal.wait(signal.listen()));
  loop.settle();
  abandoned.abort();
  auto out = loop.outcome(std::move(abandoned));
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out) << "an aborted wait completed";
  signal.wake_all();
  loop.settle();
}

// Consumers wait for a counter to drop below a cap while producers give back from other threads;
// a lost wake-up leaves a consumer parked and the test hangs.
TEST(WakeAllStress, NoWakeUpIsLostAcrossThreads) {
  constexpr int kRounds = 2000;
  auto rt = Runtime::start({.worker_threads = 4});
  ASSERT_TRUE(rt);
  WakeAll signal;
  std::atomic<int> level{0};
  // At most two tasks hold a slot; the others wait for one to come back.
  auto consumer = [](WakeAll& signal, std::atomic<int>& level) -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      for (;;) {
        int held = level.load();
        if (held < 2 && level.compare_exchange_weak(held, held + 1)) break;
        auto ticket = signal.listen();
        if (level.load() < 2) continue;
        co_await signal.wait(ticket);
      }
      level.fetch_sub(1);
      signal.wake_all();
    }
  };
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back((*rt)->spawn(consumer(signal, level)));
  (*rt)->block_on([&]() -> asio::awaitable<void> {
    for (auto& t : tasks) EXPECT_TRUE(co_await std::move(t).join());
  }());
  EXPECT_EQ(level.load(), 0);
}

}  // namespace
}  // namespace nolt::async
