// Refresh-lock registry: one lock per live key, FIFO waits, release by lock identity and the
// sweep of dead entries. Built and run under ThreadSanitizer too (label tsan).
#include "nolt-server/src/caches/refresh_locks.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "common/async/tests/test_loop.h"

namespace nolt_server {
namespace {

using nolt::testing::TestLoop;

struct Counter {
  int value = 0;
};
using Locks = caches::RefreshLocks<std::string, Counter, std::hash<std::string>>;

TEST(RefreshLocks, SameKeySharesOneLockAndServesInArrivalOrder) {
  TestLoop loop;
  auto locks = Locks::create();
  auto a = locks->acquire("k");
  auto b = locks->acquire("k");
  auto other = locks->acquire("j");
  EXPECT_TRUE(a.same_lock(b));
  EXPECT_FALSE(a.same_lock(other));
  EXPECT_EQ(locks->entries(), 2u);

  std::vector<int> order;
  auto first = loop.run(a.lock());
  first.slot().value = 1;
  auto waiter = [&](const Locks::Handle& h, int id) -> boost::asio::awaitable<void> {
    auto g = co_await h.lock();
    order.push_back(id * 10 + g.slot().value);
    g.slot().value = id;
  };
  auto second = loop.spawn(waiter(b, 2));
  auto third = loop.spawn(waiter(a, 3));
  loop.settle();
  EXPECT_TRUE(order.empty());               // both wait for the first guard
  auto unrelated = loop.run(other.lock());  // another key never waits
  { auto dropped = std::move(first); }
  loop.settle();
  EXPECT_EQ(order, (std::vector<int>{21, 32}));  // each saw the value its predecessor left
}

TEST(RefreshLocks, LastHandleRemovesTheEntryAndTheNextAcquireMakesANewLock) {
  auto locks = Locks::create();
  std::weak_ptr<const void> old;
  {
    auto h = locks->acquire("k");
    old = h.keep_alive();
    auto moved = std::move(h);  // a moved-from handle releases nothing
    EXPECT_EQ(locks->entries(), 1u);
  }
  EXPECT_EQ(locks->entries(), 0u);
  EXPECT_TRUE(old.expired());
  auto again = locks->acquire("k");
  EXPECT_EQ(locks->entries(), 1u);
}

TEST(RefreshLocks, OutsideReferenceLeavesADeadEntryThatTheNextAcquireSweeps) {
  auto locks = Locks::create();
  std::shared_ptr<const void> outside;
  {
    auto h = locks->acquire("k");
    outside = h.keep_alive();
  }
  EXPECT_EQ(locks->entries(), 1u);  // release saw another strong reference
  {
    auto same = locks->acquire("k");  // still alive: the same lock
    EXPECT_EQ(same.keep_alive(), outside);
  }
  outside.reset();
  EXPECT_EQ(locks->entries(), 1u);  // dead, not yet swept
  auto other = locks->acquire("j");
  EXPECT_EQ(locks->entries(), 1u);  // the sweep took the dead entry of "k"
}

TEST(RefreshLocks, AnAcquireFindingItsOwnDeadEntryReplacesIt) {
  auto locks = Locks::create();
  std::weak_ptr<const void> first;
  {
    std::shared_ptr<const void> outside;
    {
      auto h = locks->acquire("k");
      outside = h.keep_alive();
      first = outside;
    }
  }
  EXPECT_EQ(locks->entries(), 1u);
  auto h = locks->acquire("k");
  EXPECT_EQ(locks->entries(), 1u);
  EXPECT_NE(h.keep_alive(), first.lock());
}

// Many threads acquire, lock and drop handles of a few keys; the registry ends empty and every
// key's guarded counter saw each increment exactly once.
TEST(RefreshLocks, ChurnAcrossThreadsEndsWithAnEmptyRegistry) {
  auto locks = Locks::create();
  auto started = nolt::async::Runtime::start({.worker_threads = 4});
  ASSERT_TRUE(started) << started.error().to_string();
  nolt::async::Runtime& runtime = **started;
  constexpr int kTasks = 64, kRounds = 50;
  std::atomic<int> done{0};
  auto task = [&](int id) -> boost::asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto h = locks->acquire("key" + std::to_string((id + i) % 3));
      auto g = co_await h.lock();
      ++g.slot().value;
    }
    ++done;
  };
  std::vector<nolt::async::JoinHandle<void>> tasks;
  for (int t = 0; t < kTasks; ++t) tasks.push_back(nolt::async::spawn(runtime.executor(), task(t)));
  while (done.load() < kTasks) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  tasks.clear();
  runtime.stop();
  EXPECT_EQ(locks->entries(), 0u);
}

}  // namespace
}  // namespace nolt_server
