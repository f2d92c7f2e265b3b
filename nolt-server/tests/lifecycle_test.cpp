// Run locks, the submission gate and the lifecycle barrier. Built and run under ThreadSanitizer
// too (label tsan): the cases that drive a manual clock run on a test-driven loop, the contention
// case on several threads.
#include "nolt-server/src/lifecycle/lifecycle.h"

#include <array>
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/deadline.h"
#include "common/async/runtime.h"
#include "common/async/tests/test_loop.h"

namespace nolt_server {

namespace asio = boost::asio;
namespace {

using namespace std::chrono_literals;
using nolt::testing::TestLoop;

RunKey key(std::string project, std::string run) {
  return {std::move(project), std::move(run)};
}

// Keeps the order of the resolved list, so comparing the result checks the sorting as well as the
// set of keys.
std::vector<RunKey> keys_of(
    const std::vector<std::pair<RunKey, lifecycle::RunLockHandle>>& resolved) {
  std::vector<RunKey> out;
  for (const auto& [k, lock] : resolved) out.push_back(k);
  return out;
}

TEST(RunLocks, ResolveSortsAndDropsDuplicates) {
  TestLoop loop;
  auto locks = lifecycle::new_lifecycle_locks();
  struct Case {
    std::vector<RunKey> given;
    std::vector<RunKey> resolved;
  };
  // Keys compare field by field, project first: ("a", "z") precedes ("ab", "a"), although the
  // joined text "aba" would sort before "az". In the last case the byte 0xff must count as 255 and
  // follow 'a'; read as a signed char it would be -1 and come first.
  const Case cases[] = {
      {{}, {}},
      {{key("ab", "a"), key("a", "z")}, {key("a", "z"), key("ab", "a")}},
      {{key("p", "r"), key("q", "a"), key("p", "r")}, {key("p", "r"), key("q", "a")}},
      {{key("p", "\xff"), key("p", "a")}, {key("p", "a"), key("p", "\xff")}},  // unsigned bytes
  };
  for (const auto& c : cases) {
    auto resolved = loop.run(locks->resolve_run_locks(c.given));
    EXPECT_EQ(keys_of(resolved), c.resolved);
  }
}

TEST(RunLocks, SameKeySameLockWhileHeld) {
  TestLoop loop;
  auto locks = lifecycle::new_lifecycle_locks();
  auto first = loop.run(locks->resolve_run_locks({key("p", "r")}));
  auto again = loop.run(locks->resolve_run_locks({key("p", "r"), key("p", "s")}));
  EXPECT_EQ(first[0].second, again[0].second);
  // A weak pointer watches the lock without keeping it alive. Both result lists hold a handle to
  // it, so both have to be cleared before it can expire.
  std::weak_ptr<nolt::async::RwLock> old = first[0].second;
  first.clear();
  again.clear();
  EXPECT_TRUE(old.expired()) << "the registry holds no strong reference";
  auto fresh = loop.run(locks->resolve_run_locks({key("p", "r")}));
  EXPECT_TRUE(fresh[0].second != nullptr);
}

TEST(RunLocks, DuplicateKeysGiveOneGuard) {
  TestLoop loop;
  auto locks = lifecycle::new_lifecycle_locks();
  // Were the duplicate kept, the second exclusive request would wait for the first, which the same
  // call already holds.
  auto exclusive = loop.run(locks->lock_runs_exclusive({key("p", "r"), key("p", "r")}));
  EXPECT_EQ(exclusive.size(), 1u) << "an exclusive acquisition does not wait on itself";
  // The exclusive guard has to go before the shared request below, which would otherwise wait for
  // it.
  exclusive.clear();
  auto shared = loop.run(locks->lock_runs_shared({key("p", "r"), key("q", "r"), key("p", "r")}));
  EXPECT_EQ(shared.size(), 2u);
  auto by_run = loop.run(locks->lock_runs_shared_by_run({key("p", "r"), key("p", "r")}));
  EXPECT_EQ(by_run.size(), 1u);
  EXPECT_TRUE(by_run.contains(key("p", "r")));
}

TEST(RunLocks, SweepOnlyAbove1024Entries) {
  TestLoop loop;
  auto locks = lifecycle::new_lifecycle_locks();
  // Each result is discarded at once, so all 1024 entries are dead, yet they still count in the
  // registry.
  for (int i = 0; i < 1024; ++i) loop.run(locks->resolve_run_locks({key("p", std::to_string(i))}));
  EXPECT_EQ(loop.run(locks->registry_entries()), 1024u) << "dead entries stay up to 1024";
  // "new" is the 1025th entry and sets off the sweep, while "7" is one of the dead entries being
  // resolved again. Both have live handles in `kept`, so 2 entries are left.
  auto kept = loop.run(locks->resolve_run_locks({key("p", "new"), key("p", "7")}));
  EXPECT_EQ(loop.run(locks->registry_entries()), 2u)
      << "the 1025th entry sweeps every dead one; the keys just resolved stay";
}

// Notes its name while it holds the lock; the guard goes at the end of its branch, which lets the
// next waiter in. `order` is borrowed and must outlive the task.
asio::awaitable<void> take(std::shared_ptr<lifecycle::LifecycleLocks> locks,
                           std::vector<std::string>& order, std::string name, bool exclusive) {
  if (exclusive) {
    auto g = co_await locks->lock_run_exclusive(key("p", "r"));
    order.push_back(name);
  } else {
    std::vector<RunKey> keys{key("p", "r")};  // no braced list inside co_await (gcc 12)
    auto g = co_await locks->lock_runs_shared(std::move(keys));
    order.push_back(name);
  }
}

// A shared request that arrives while an exclusive one waits behind shared holders waits until
// that exclusive holder has released.
TEST(RunLocks, ExclusiveWaiterHoldsBackLaterShared) {
  TestLoop loop;
  auto locks = lifecycle::new_lifecycle_locks();
  std::vector<std::string> order;
  auto reader = loop.run(locks->lock_runs_shared({key("p", "r")}));
  auto writer = loop.spawn(take(locks, order, std::string("writer"), true));
  loop.settle();
  auto late_reader = loop.spawn(take(locks, order, std::string("late reader"), false));
  // Settling after each spawn fixes the order of arrival: the reader holds the lock, the writer
  // queues, then the late reader comes.
  loop.settle();
  // The late reader could share the lock with the present holder, so the empty list shows that it
  // is queued behind the writer.
  EXPECT_TRUE(order.empty());
  reader.clear();
  loop.settle();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
}

// Gives true if all three locks were obtained within 15 s on the given clock. The clock is
// borrowed and must outlive the coroutine.
asio::awaitable<bool> lock_three(std::shared_ptr<lifecycle::LifecycleLocks> locks,
                                 nolt::async::ManualClock& clock) {
  std::vector<RunKey> keys{key("p", "a"), key("p", "b"), key("p", "c")};
  auto got =
      co_await nolt::async::with_deadline(clock, 15s, locks->lock_runs_exclusive(std::move(keys)));
  co_return got.has_value();
}

// The caller's time limit expires while it waits for its third lock: it holds nothing after.
TEST(RunLocks, AbandonedAtTheThirdLockFreesTheFirstTwo) {
  TestLoop loop;
  nolt::async::ManualClock clock;
  auto locks = lifecycle::new_lifecycle_locks();
  // A shared hold on "c", the last key in sorted order, lets the attempt take "a" and "b" and then
  // stop.
  auto third_held = loop.run(locks->lock_runs_shared({key("p", "c")}));
  auto attempt = loop.spawn(lock_three(locks, clock));
  loop.settle();
  auto resolved = loop.run(locks->resolve_run_locks({key("p", "a"), key("p", "b")}));
  // Even a shared try fails, because the suspended attempt holds "a" exclusively.
  EXPECT_FALSE(resolved[0].second->try_lock_shared()) << "the first lock is held meanwhile";
  clock.advance(15s);
  auto outcome = loop.outcome(std::move(attempt));
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_FALSE(**outcome) << "timed out";
  // An exclusive try succeeds only when nobody holds the lock, so this shows that the guards went
  // with the abandoned attempt.
  EXPECT_TRUE(resolved[0].second->try_lock_exclusive());
  EXPECT_TRUE(resolved[1].second->try_lock_exclusive());
  third_held.clear();
  auto third = loop.run(locks->resolve_run_locks({key("p", "c")}));
  EXPECT_TRUE(third[0].second->try_lock_exclusive()) << "the abandoned wait left the queue";
}

// Shared entries stand for inserts and the exclusive one for the reaper. Moving the insert's guard
// into an inner block ends its life there, and only then can the reaper finish.
TEST(SubmissionGate, ExclusiveWaitsForSharedInserts) {
  TestLoop loop;
  auto locks = lifecycle::new_lifecycle_locks();
  auto insert = loop.run(locks->enter_submission_gate());
  auto reaper = loop.spawn(locks->enter_submission_gate_exclusive());
  loop.settle();
  EXPECT_FALSE(reaper.finished());
  { auto done = std::move(insert); }
  auto r = loop.outcome(std::move(reaper));
  EXPECT_TRUE(r && *r);
}

// The barrier comes last because it is built from the clock and the registry: members are built in
// declaration order and destroyed in reverse.
struct BarrierCase {
  nolt::metrics::Registry metrics;
  nolt::async::ManualClock clock_storage;
  // Aliases an empty pointer, so it shares no ownership and clock_storage is never deleted through
  // it.
  std::shared_ptr<const nolt::async::Clock> clock{std::shared_ptr<const nolt::async::Clock>(),
                                                  &clock_storage};
  lifecycle::LifecycleBarrier barrier{clock, metrics};

  nolt::metrics::Histogram waits(std::string_view mode) {
    return metrics.histogram("vadr2_lifecycle_barrier_wait_seconds", {{"mode", mode}});
  }
};

TEST(LifecycleBarrier, FreeBarrierIsGrantedAtOnceAndRecorded) {
  TestLoop loop;
  BarrierCase c;
  auto guard = loop.run(c.barrier.wait_mutation());
  ASSERT_TRUE(guard);
  EXPECT_EQ(c.waits("mutation").count(), 1u);
  // The manual clock has not moved, so the wait is a sample of exactly zero seconds.
  EXPECT_EQ(c.waits("mutation").sum(), 0.0);
  // Mutations do not exclude each other.
  EXPECT_TRUE(loop.run(c.barrier.wait_mutation()));
}

TEST(LifecycleBarrier, TimeOutIsStatus14WithOneSample) {
  struct Case {
    bool mutation_waits;  // otherwise a snapshot waits behind a mutation
    std::string_view mode;
    std::string_view message;
  };
  const Case cases[] = {
      {true, "mutation", "lifecycle mutation queue timed out"},
      {false, "snapshot", "Trash snapshot queue timed out"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mode);
    TestLoop loop;
    BarrierCase c;
    // Declared outside the branches so that whichever guard is taken lasts to the end of the pass
    // and keeps the waiter blocked.
    std::optional<nolt::async::ExclusiveGuard> listing;
    std::optional<nolt::async::SharedGuard> mutation;
    if (tc.mutation_waits) {
      listing.emplace(loop.run(c.barrier.enter_snapshot_barrier()));
    } else {
      mutation.emplace(loop.run(c.barrier.enter_mutation_barrier()));
    }
    // The barrier and the flag are parameters and not captures: a coroutine's frame keeps its
    // parameters, but not the closure it was called on.
    auto status = [](lifecycle::LifecycleBarrier& b,
                     bool mutation_waits) -> asio::awaitable<nolt::Status> {
      if (mutation_waits) {
        auto r = co_await b.wait_mutation();
        co_return r ? nolt::Status() : r.error();
      }
      auto r = co_await b.wait_snapshot();
      co_return r ? nolt::Status() : r.error();
    };
    auto waiting = loop.spawn(status(c.barrier, tc.mutation_waits));
    loop.settle();
    // The limit is pinned from both sides: still waiting at 9999 ms, timed out at 10000 ms, which
    // the histogram then shows as 10.0 seconds.
    c.clock_storage.advance(9999ms);
    loop.settle();
    EXPECT_FALSE(waiting.finished());
    c.clock_storage.advance(1ms);
    auto r = loop.outcome(std::move(waiting));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, nolt::Status(nolt::StatusCode::unavailable, std::string(tc.message)));
    EXPECT_EQ(c.waits(tc.mode).count(), 1u);
    EXPECT_EQ(c.waits(tc.mode).sum(), 10.0);
  }
}

TEST(LifecycleBarrier, AbandonedWaitRecordsNothing) {
  TestLoop loop;
  BarrierCase c;
  auto listing = loop.run(c.barrier.enter_snapshot_barrier());
  auto waiting = loop.spawn(c.barrier.wait_mutation());
  loop.settle();
  waiting.abort();
  auto r = loop.outcome(std::move(waiting));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "the task was cancelled";
  // The sample is written when a wait is granted or times out, so a cancelled one must leave the
  // count at zero.
  EXPECT_EQ(c.waits("mutation").count(), 0u);
}

// Many tasks on several threads take overlapping run sets, the gate and the barrier in the
// house order: none deadlocks, and an exclusive holder of a run never overlaps another holder.
struct Holders {
  // Indexed by run number, 0 to 4: how many tasks are inside each run at this moment.
  std::array<std::atomic<int>, 5> exclusive{};
  std::array<std::atomic<int>, 5> shared{};
  // Once set it stays set, so a single overlap in any round is still seen after the tasks have
  // ended.
  std::atomic<bool> overlap{false};
};

asio::awaitable<void> contend(std::shared_ptr<lifecycle::LifecycleLocks> locks,
                              std::shared_ptr<lifecycle::LifecycleBarrier> barrier, Holders& h,
                              int n) {
  for (int i = 0; i < 50; ++i) {
    // Picks one or two runs, and the set drops equal picks: n = 1, i = 2 gives {0, 3}, while n =
    // 1, i = 5 gives only {1}.
    std::set<int> runs{(n + i) % 5, (n + 2 * i) % 5};
    std::vector<RunKey> keys;
    for (int r : runs) keys.push_back(key("p", std::to_string(r)));
    // The barrier comes before the run locks here, and the run locks before the gate in the other
    // branch. Both keep to one common order, since tasks taking these in opposite orders could
    // wait on each other.
    if ((n + i) % 3 == 0) {
      auto mutation = co_await barrier->wait_mutation();
      EXPECT_TRUE(mutation);
      auto guards = co_await locks->lock_runs_exclusive(keys);
      for (int r : runs) {
        // fetch_add returns the count before the addition, so anything but zero means that another
        // exclusive holder is inside.
        if (h.exclusive[r].fetch_add(1) != 0 || h.shared[r].load() != 0) h.overlap = true;
      }
      // The counts drop while the guards are still held, so the next holder of a run cannot see a
      // stale one.
      for (int r : runs) h.exclusive[r].fetch_sub(1);
    } else {
      auto guards = co_await locks->lock_runs_shared(keys);
      auto gate = co_await locks->enter_submission_gate();
      for (int r : runs) {
        h.shared[r].fetch_add(1);
        // Other shared holders are allowed, so only the exclusive count is checked.
        if (h.exclusive[r].load() != 0) h.overlap = true;
      }
      for (int r : runs) h.shared[r].fetch_sub(1);
    }
  }
}

TEST(RunLocks, ContendedAcquisitionsOnManyThreads) {
  auto rt = nolt::async::Runtime::start({.worker_threads = 4});
  ASSERT_TRUE(rt);
  auto locks = lifecycle::new_lifecycle_locks();
  nolt::metrics::Registry metrics;
  auto barrier =
      std::make_shared<lifecycle::LifecycleBarrier>(nolt::async::system_clock(), metrics);
  // The tasks refer to this object, so all of them are joined below before it is read or
  // destroyed.
  Holders holders;
  std::vector<nolt::async::JoinHandle<void>> tasks;
  for (int n = 0; n < 16; ++n) tasks.push_back((*rt)->spawn(contend(locks, barrier, holders, n)));
  (*rt)->block_on([](std::vector<nolt::async::JoinHandle<void>> tasks) -> asio::awaitable<void> {
    for (auto& t : tasks) EXPECT_TRUE(co_await std::move(t).join());
  }(std::move(tasks)));
  EXPECT_FALSE(holders.overlap.load());
}

}  // namespace
}  // namespace nolt_server
