/*
 * Checks a shared/exclusive lock and a mutex for service in arrival order, for waits given up
 * midway and for guards that release on destruction. Most queue rules are table rows:
 * run_lock_case takes the lock for a holder, then lets a GrantScenario queue the requests and
 * compare who is granted at each step. Separate tests cover try-locks, a grant that meets an
 * expired deadline and the lifetime of the lock. The stress test mixes all of this across threads
 * and uses a plain counter to reveal overlapping holders.
 */
#include "common/async/rw_lock.h"

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/clock.h"
#include "common/async/deadline.h"
#include "common/async/mutex.h"
#include "common/async/runtime.h"
#include "common/async/tests/deadline_race.h"
#include "common/async/tests/grant_scenario.h"
#include "common/async/tests/test_loop.h"

namespace nolt::async {
namespace {

using namespace std::chrono_literals;
using testing::TestLoop;
using AnyGuard = std::variant<SharedGuard, ExclusiveGuard>;

// The shared_ptr is taken by value, so the coroutine frame keeps the lock alive for as long as the
// request waits.
asio::awaitable<AnyGuard> acquire(std::shared_ptr<RwLock> lock, LockMode mode) {
  if (mode == LockMode::shared) co_return co_await lock->lock_shared();
  co_return co_await lock->lock_exclusive();
}

// The lock in `mode`, which must be free for it.
AnyGuard hold(RwLock& lock, LockMode mode) {
  if (mode == LockMode::shared) {
    if (auto g = lock.try_lock_shared()) return std::move(*g);
  } else if (auto g = lock.try_lock_exclusive()) {
    return std::move(*g);
  }
  throw std::runtime_error("the lock is not free");
}

// Any character other than 'S' counts as exclusive.
LockMode mode_of(char c) {
  return c == 'S' ? LockMode::shared : LockMode::exclusive;
}

// A holder, then requests queued in order ('S' shared, 'X' exclusive); see GrantScenario.
struct LockCase {
  std::string name;
  char holder;
  std::string requests;
  // Index into `requests` of the one that is given up, or -1 when none is.
  int abandoned;
  // Indices granted at each step. The first entry is what is granted while the requests queue up;
  // with an abandoned request the second is what giving it up grants; each further entry follows a
  // release.
  std::vector<std::vector<int>> granted;
};

// Traced for holder 'X', requests "SXS" and request 1 abandoned: nothing is granted while the
// holder stays, nothing when the exclusive request leaves, and the release then grants 0 and 2
// together, as no exclusive request separates them any more.
const LockCase kLockCases[] = {
    {"exclusive waiters go in arrival order", 'X', "XXX", -1, {{}, {0}, {1}, {2}}},
    {"a release grants the run of shared requests up to the next exclusive one",
     'X',
     "SSXSS",
     -1,
     {{}, {0, 1}, {2}, {3, 4}}},
    {"an exclusive request at the head holds back later shared ones",
     'S',
     "XS",
     -1,
     {{}, {0}, {1}}},
    {"shared requests join shared holders while nobody waits", 'S', "SSX", -1, {{0, 1}, {2}}},
    {"an abandoned exclusive head lets the shared requests behind it in",
     'S',
     "XSS",
     0,
     {{}, {1, 2}}},
    {"an abandoned exclusive request between shared ones merges their runs",
     'X',
     "SXS",
     1,
     {{}, {}, {0, 2}}},
    {"an abandoned waiter never gets the lock later", 'X', "XX", 0, {{}, {}, {1}, {}}},
};

// The holder's guard is taken before any request is made, so the first request already meets a
// held lock. The case is captured by value because the callback reads its requests when called.
void run_lock_case(const LockCase& c, testing::GiveUp how) {
  auto lock = RwLock::create();
  testing::GrantScenario<AnyGuard> scenario(
      {static_cast<int>(c.requests.size()), c.abandoned, c.granted}, how,
      hold(*lock, mode_of(c.holder)),
      [lock, c](int i) { return acquire(lock, mode_of(c.requests[i])); });
  scenario.run();
}

TEST(RwLock, ServesRequestsInArrivalOrder) {
  for (const auto& c : kLockCases) {
    if (c.abandoned >= 0) continue;
    SCOPED_TRACE(c.name);
    // These rows abandon nothing, so the way of giving up has no effect on them.
    run_lock_case(c, testing::GiveUp::abort_task);
  }
}

TEST(RwLock, AbandonedRequestLeavesTheQueue) {
  for (const auto& c : kLockCases) {
    if (c.abandoned < 0) continue;
    for (auto how : testing::kEveryGiveUp) {
      SCOPED_TRACE(c.name + ", " + testing::to_string(how));
      run_lock_case(c, how);
    }
  }
}

TEST(RwLock, TryLockNeverOvertakesAQueuedRequest) {
  TestLoop loop;
  auto lock = RwLock::create();
  auto reader = lock->try_lock_shared();
  ASSERT_TRUE(reader);
  // This second guard is a temporary and is released within the statement, leaving `reader` as the
  // only holder; otherwise resetting `reader` below would not let the writer in.
  EXPECT_TRUE(lock->try_lock_shared()) << "shared holders admit more shared holders";
  EXPECT_FALSE(lock->try_lock_exclusive());
  auto writer = loop.spawn(lock->lock_exclusive());
  loop.settle();
  EXPECT_FALSE(lock->try_lock_shared()) << "a shared request overtook a queued exclusive one";
  reader.reset();
  loop.settle();
  ASSERT_TRUE(writer.finished());
  auto granted = loop.outcome(std::move(writer));
  ASSERT_TRUE(granted && *granted);
  EXPECT_FALSE(lock->try_lock_shared());
  // The writer's guard lives inside this result, so clearing it releases the lock.
  granted.reset();
  EXPECT_TRUE(lock->try_lock_exclusive());
}

// A grant that reaches a waiter whose deadline has already fired is handed back as the waiter
// resumes, and goes to the next one.
TEST(RwLock, GrantRacingTheDeadlineIsHandedOn) {
  TestLoop loop;
  auto lock = RwLock::create();
  auto holder = lock->try_lock_exclusive();
  // Its request is queued ahead of `next`, so the release inside the race grants the lock to the
  // waiter that has timed out.
  testing::DeadlineRace late(loop, lock->lock_exclusive());
  auto next = loop.spawn(lock->lock_exclusive());
  loop.settle();
  EXPECT_TRUE(late.times_out_despite([&] { holder.reset(); }));
  auto r = loop.outcome(std::move(next));
  ASSERT_TRUE(r && *r) << "the grant was not handed on";
}

TEST(RwLock, GuardKeepsItsLockAlive) {
  auto lock = RwLock::create();
  std::weak_ptr<RwLock> weak = lock;
  auto guard = lock->try_lock_shared();
  // From here the guard alone keeps the lock alive, and dropping it must destroy the lock.
  lock.reset();
  EXPECT_FALSE(weak.expired());
  guard.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(Mutex, ServesWaitersInArrivalOrder) {
  TestLoop loop;
  Mutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());
  std::vector<int> order;
  std::vector<MutexGuard> held;
  auto waiter = [&](int i) -> asio::awaitable<void> {
    // Storing the guard outside the coroutine keeps the mutex held after the task ends, so the
    // test decides when the next waiter gets its turn.
    held.push_back(co_await mutex.lock());
    order.push_back(i);
  };
  for (int i = 0; i < 3; ++i) {
    loop.spawn(waiter(i));
    loop.settle();
  }
  first.reset();
  // Each round lets one waiter in and then releases its guard: `order` has one entry after the
  // first settle(), two after the second and three after the third. A larger count would mean two
  // holders at once.
  for (int i = 0; i < 3; ++i) {
    loop.settle();
    EXPECT_EQ(order.size(), static_cast<std::size_t>(i + 1));
    held.clear();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// The guard, waiting at most `bound` (a real, short deadline) when one is given.
template <typename G>
asio::awaitable<std::optional<G>> take(asio::awaitable<G> acquire,
                                       std::optional<Clock::duration> bound) {
  if (!bound) co_return co_await std::move(acquire);
  // A wait that runs out becomes nullopt, so the caller sees one result type with or without a
  // bound.
  auto r = co_await with_deadline(*bound, std::move(acquire));
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

// Many tasks on many threads: exclusive holders are alone, shared holders never meet one, and
// abandoned waits (short real deadlines) leave the lock consistent. ThreadSanitizer checks that
// the unsynchronised counter is only touched under the lock.
TEST(RwLockStress, HoldersNeverOverlapAcrossThreads) {
  auto rt = Runtime::start({.worker_threads = 4});
  ASSERT_TRUE(rt);
  auto lock = RwLock::create();
  long counter = 0;  // written only by exclusive holders
  std::atomic<int> writers{0}, readers{0}, timeouts{0};
  long exclusive_sections = 0;
  std::atomic<long> exclusive_done{0};

  auto worker = [&](unsigned seed) -> asio::awaitable<void> {
    std::minstd_rand rng(seed);
    for (int i = 0; i < 300; ++i) {
      // About one request in four is exclusive and one in three has a bound, of 0 to 49
      // microseconds. Each task seeds its own generator, so its sequence of choices is the same on
      // every run.
      bool exclusive = rng() % 4 == 0;
      std::optional<Clock::duration> bound;
      if (rng() % 3 == 0) bound = std::chrono::microseconds(rng() % 50);
      if (exclusive) {
        auto g = co_await take(lock->lock_exclusive(), bound);
        if (!g) {
          ++timeouts;
          continue;
        }
        // fetch_add returns the value before the addition, so anything but 0 means another
        // exclusive holder is inside.
        EXPECT_EQ(writers.fetch_add(1), 0);
        EXPECT_EQ(readers.load(), 0);
        // The read and the write are split by a suspension on purpose: a second exclusive holder
        // let in between would read the same value, and one of the two increments would be lost.
        long seen = counter;
        co_await asio::post(asio::use_awaitable);  // let others run while holding the lock
        counter = seen + 1;
        ++exclusive_done;
        // Comes before the guard goes out of scope, so the next holder never sees a count left by
        // this one. The shared branch keeps the same order.
        writers.fetch_sub(1);
      } else {
        auto g = co_await take(lock->lock_shared(), bound);
        if (!g) {
          ++timeouts;
          continue;
        }
        readers.fetch_add(1);
        EXPECT_EQ(writers.load(), 0);
        // Shared holders only read, so a value that changes across the suspension means an
        // exclusive holder got in.
        long seen = counter;
        co_await asio::post(asio::use_awaitable);
        EXPECT_EQ(counter, seen);
        readers.fetch_sub(1);
      }
    }
  };

  std::vector<JoinHandle<void>> tasks;
  for (unsigned t = 0; t < 16; ++t) tasks.push_back((*rt)->spawn(worker(t + 1)));
  (*rt)->block_on([&]() -> asio::awaitable<void> {
    for (auto& t : tasks) {
      auto r = co_await std::move(t).join();
      EXPECT_TRUE(r) << r.error().message();
    }
  }());
  exclusive_sections = exclusive_done.load();
  // With the tasks joined, every completed exclusive section must have left exactly one increment.
  EXPECT_EQ(counter, exclusive_sections);
  // Succeeds only if nobody holds the lock any more, so a grant kept by a timed-out wait would
  // show here.
  EXPECT_TRUE(lock->try_lock_exclusive()) << "the lock was left held";
}

}  // namespace
}  // namespace nolt::async
