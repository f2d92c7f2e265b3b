/*
 * Drives a semaphore whose permits are held as Permit objects and go back when those are
 * destroyed. The deterministic tests step a TestLoop by hand, so a request is known to be parked
 * before the next release, and they release by resetting an optional. The stress tests run many
 * coroutines on a four-worker Runtime instead. Both kinds read available() at the end of a
 * sequence, which shows permits that were lost or returned twice.
 */
#include "common/async/semaphore.h"

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/deadline.h"
#include "common/async/runtime.h"
#include "common/async/tests/deadline_race.h"
#include "common/async/tests/grant_scenario.h"
#include "common/async/tests/test_loop.h"

namespace nolt::async {
namespace {

using namespace std::chrono_literals;
using testing::TestLoop;

// An acquire that yields no permit, as after close(), becomes an exception here, so callers deal
// with a plain Permit.
asio::awaitable<Permit> take(std::shared_ptr<Semaphore> sem, std::size_t n) {
  auto permit = co_await sem->acquire(n);
  if (!permit) throw std::runtime_error("semaphore closed");
  co_return std::move(*permit);
}

Permit take_now(TestLoop& loop, const std::shared_ptr<Semaphore>& sem, std::size_t n) {
  return loop.run(take(sem, n));
}

// A semaphore of `permits`, a holder of `held` of them, then requests for the given counts.
struct SemaphoreCase {
  std::string name;
  std::size_t permits;
  std::size_t held;
  std::vector<std::size_t> requests;
  // Index into `requests` of the one that gives up, or -1 when none does.
  int abandoned;
  // Indices into `requests`, grouped by step, starting with those granted before anything is
  // released. In the first case 1 of 4 permits is free: the request for 2 does not fit and the 1
  // behind it must wait too. Once the holder's 3 return, 2 + 1 fit in 4 and both go in together.
  std::vector<std::vector<int>> granted;
};

// In the second case the 4 released permits cover 2 + 2 and leave 0, so the third request waits
// for a further release. In the last case abandoning request 0 frees nothing, as both permits are
// still held, hence the empty second step.
const SemaphoreCase kSemaphoreCases[] = {
    {"a large request at the head holds back a small one that would fit",
     4,
     3,
     {2, 1},
     -1,
     {{}, {0, 1}}},
    {"a release grants in order while the permits last", 4, 4, {2, 2, 1}, -1, {{}, {0, 1}, {2}}},
    {"requests that fit are granted at once while nobody waits", 4, 1, {1, 2}, -1, {{0, 1}}},
    {"an abandoned large request lets the small one behind it in", 4, 3, {2, 1}, 0, {{}, {1}}},
    {"an abandoned request never gets permits later", 2, 2, {2, 1}, 0, {{}, {}, {1}}},
};

TEST(Semaphore, GrantsInArrivalOrder) {
  for (const auto& c : kSemaphoreCases) {
    std::vector<testing::GiveUp> ways{testing::GiveUp::abort_task};
    // How a request is given up matters just for cases that abandon one, so the others run once.
    if (c.abandoned >= 0)
      ways.assign(std::begin(testing::kEveryGiveUp), std::end(testing::kEveryGiveUp));
    for (auto how : ways) {
      SCOPED_TRACE(c.name + ", " + testing::to_string(how));
      TestLoop loop;
      auto sem = Semaphore::create(c.permits);
      testing::GrantScenario<Permit> scenario(
          {static_cast<int>(c.requests.size()), c.abandoned, c.granted}, how,
          take_now(loop, sem, c.held), [sem, c](int i) { return take(sem, c.requests[i]); });
      scenario.run();
      // The scenario object is still alive here, so run() itself must have let go of the holder
      // and the grants for the count to be full.
      EXPECT_EQ(sem->available(), c.permits) << "permits were lost";
    }
  }
}

TEST(Semaphore, CloseFailsWaitingAndLaterAcquires) {
  TestLoop loop;
  auto sem = Semaphore::create(2);
  std::optional<Permit> held = take_now(loop, sem, 2);
  auto waiting = loop.spawn(sem->acquire(1));
  // Parks the acquire before close(); otherwise this would test a later acquire, which the last
  // check covers.
  loop.settle();
  sem->close();
  auto r = loop.outcome(std::move(waiting));
  // Three layers: `r` says the join finished, `*r` that the task was not lost, and `**r` whether
  // acquire gave a permit.
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE(**r) << "a waiter got a permit from a closed semaphore";
  held.reset();
  EXPECT_EQ(sem->available(), 2u) << "permits out at close still come back";
  EXPECT_FALSE(loop.run(sem->acquire(1))) << "a later acquire succeeded";
}

// Permits granted to a waiter whose deadline has already fired go back as it resumes.
TEST(Semaphore, GrantRacingTheDeadlineIsHandedOn) {
  TestLoop loop;
  auto sem = Semaphore::create(1);
  std::optional<Permit> holder = take_now(loop, sem, 1);
  testing::DeadlineRace late(loop, sem->acquire(1));
  auto next = loop.spawn(sem->acquire(1));
  loop.settle();
  EXPECT_TRUE(late.times_out_despite([&] { holder.reset(); }));
  auto next_r = loop.outcome(std::move(next));
  // With a single permit in the semaphore, `next` can hold it only if the timed-out waiter gave it
  // up.
  ASSERT_TRUE(next_r && *next_r && **next_r) << "the permit was not handed on";
}

// Single permits split off a grant come back one by one, each as its holder ends, and let in the
// waiter they add up to; the grant itself returns only what it still holds.
TEST(Semaphore, TakeOneSplitsAGrant) {
  TestLoop loop;
  auto sem = Semaphore::create(3);
  std::optional<Permit> grant = take_now(loop, sem, 3);
  std::optional<Permit> a = grant->take_one();
  std::optional<Permit> b = grant->take_one();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(grant->count(), 1u);
  EXPECT_EQ(a->count(), 1u);
  // Needs 2 while 0 are free. The grant then returns its remaining 1, which is not enough, and `a`
  // adds the second.
  auto waiting = loop.spawn(sem->acquire(2));
  loop.settle();
  grant.reset();
  EXPECT_EQ(sem->available(), 1u) << "the grant returned permits it had lent";
  a.reset();
  auto r = loop.outcome(std::move(waiting));
  ASSERT_TRUE(r && *r && **r) << "the lent permits did not let the waiter in";
  EXPECT_EQ(sem->available(), 0u);
  // `r` still holds 2 of the 3 permits, so the return of `b` brings the count to 1.
  b.reset();
  EXPECT_EQ(sem->available(), 1u);

  Permit single = take_now(loop, sem, 0);
  EXPECT_FALSE(single.take_one()) << "an empty grant lent a permit";
  Permit moved = take_now(loop, sem, 0);
  Permit sink = std::move(moved);
  EXPECT_FALSE(moved.take_one()) << "a moved-from grant lent a permit";
}

// Lent permits released on other threads while their grant is dropped: none is lost or doubled.
TEST(SemaphoreStress, LentPermitsComeBackFromAnyThread) {
  auto rt = Runtime::start({.worker_threads = 4});
  ASSERT_TRUE(rt);
  auto sem = Semaphore::create(8);
  // A coroutine lambda's captures live in the lambda object, not in the coroutine frame, so
  // `chart` and `sem` must outlive the tasks; the joins below see to that.
  auto chart = [&](unsigned seed) -> asio::awaitable<void> {
    std::minstd_rand rng(seed);
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 200; ++i) {
      // Asks for 1 to 4 of 8 permits. The result is dereferenced unchecked because nothing closes
      // this semaphore.
      Permit grant = std::move(*co_await sem->acquire(1 + rng() % 4));
      // Ranges from 0 to the whole grant, so both a grant that lends nothing and one emptied by
      // lending occur.
      const std::size_t lend = rng() % (grant.count() + 1);
      for (std::size_t k = 0; k < lend; ++k) {
        auto one = grant.take_one();
        EXPECT_TRUE(one);
        // The empty handler exists to own the permit, which goes back when the handler is
        // destroyed, outside this coroutine.
        asio::post(ex, [p = std::make_shared<Permit>(std::move(*one))] {});
      }
      co_await asio::post(asio::use_awaitable);
    }
  };
  std::vector<JoinHandle<void>> tasks;
  for (unsigned t = 0; t < 12; ++t) tasks.push_back((*rt)->spawn(chart(t + 1)));
  (*rt)->block_on([&]() -> asio::awaitable<void> {
    for (auto& t : tasks) EXPECT_TRUE(co_await std::move(t).join());
    // Joining the tasks does not wait for the handlers they posted; acquiring all 8 does. The
    // temporary permit is released at the end of the statement, so the count below is 8 again.
    co_await sem->acquire(8);  // every lent permit came back
  }());
  EXPECT_EQ(sem->available(), 8u);
}

// Tasks on many threads take 1 to 3 of 4 permits, some with short real deadlines: never more
// than 4 are out, and all come back.
TEST(SemaphoreStress, NeverGrantsMoreThanItHas) {
  auto rt = Runtime::start({.worker_threads = 4});
  ASSERT_TRUE(rt);
  auto sem = Semaphore::create(4);
  std::atomic<long> out{0};
  auto worker = [&](unsigned seed) -> asio::awaitable<void> {
    std::minstd_rand rng(seed);
    for (int i = 0; i < 300; ++i) {
      std::size_t n = 1 + rng() % 3;
      std::optional<Permit> permit;
      if (rng() % 3 == 0) {
        auto r = co_await with_deadline(std::chrono::microseconds(rng() % 50), sem->acquire(n));
        // A timed-out acquire leaves this task with no permit, so `out` must not be touched.
        if (!r) continue;
        permit.emplace(std::move(**r));
      } else {
        permit.emplace(std::move(*co_await sem->acquire(n)));
      }
      // fetch_add returns the old value, so adding n gives the new total: 2 out and a grant of 3
      // would make 5 and fail.
      EXPECT_LE(out.fetch_add(n) + n, 4u);
      co_await asio::post(asio::use_awaitable);
      // Must come before `permit` is destroyed at the end of the iteration. Otherwise another task
      // could be granted those permits and add them while they still count here, pushing the total
      // past 4.
      out.fetch_sub(n);
    }
  };
  std::vector<JoinHandle<void>> tasks;
  for (unsigned t = 0; t < 16; ++t) tasks.push_back((*rt)->spawn(worker(t + 1)));
  (*rt)->block_on([&]() -> asio::awaitable<void> {
    for (auto& t : tasks) EXPECT_TRUE(co_await std::move(t).join());
  }());
  EXPECT_EQ(sem->available(), 4u);
}

}  // namespace
}  // namespace nolt::async
