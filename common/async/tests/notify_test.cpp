/*
 * Checks a notifier that stores at most one permit for a later wait and otherwise wakes the oldest
 * waiter. The waits run as tasks on a TestLoop, and settle() lets them park or resume before the
 * test looks at them. The last two tests cover waits that end without a notification of their own,
 * by a deadline or by the destruction of the notifier.
 */
#include "common/async/notify.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/clock.h"
#include "common/async/deadline.h"
#include "common/async/tests/deadline_race.h"
#include "common/async/tests/test_loop.h"

namespace nolt::async {
namespace {

using namespace std::chrono_literals;
using testing::TestLoop;

TEST(Notify, KeepsOnePermitForTheNextWait) {
  TestLoop loop;
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // still one permit
  auto first = loop.spawn(notify.wait());
  auto second = loop.spawn(notify.wait());
  loop.settle();
  EXPECT_TRUE(first.finished()) << "the stored permit was not taken at once";
  EXPECT_FALSE(second.finished()) << "more than one permit was stored";
  notify.notify_one();
  loop.settle();
  EXPECT_TRUE(second.finished());
}

TEST(Notify, WakesTheOldestWaiter) {
  TestLoop loop;
  Notify notify;
  std::vector<int> woken;
  for (int i = 0; i < 3; ++i) {
    loop.spawn([](Notify& n, std::vector<int>& woken, int i) -> asio::awaitable<void> {
      co_await n.wait();
      woken.push_back(i);
    }(notify, woken, i));
    // Parks waiter i before the next is spawned, so age follows the index.
    loop.settle();
  }
  for (int i = 0; i < 3; ++i) {
    notify.notify_one();
    // Lets the woken task record its index before the next notification, so the vector shows the
    // order of waking.
    loop.settle();
  }
  EXPECT_EQ(woken, (std::vector<int>{0, 1, 2}));
}

// A waiter whose deadline fired just before its notification passes the notification on.
TEST(Notify, AbandonedWaiterPassesTheNotificationOn) {
  TestLoop loop;
  Notify notify;
  // Created before `next`, so its wait is the older one and the notification is meant for it
  // first.
  testing::DeadlineRace late(loop, notify.wait());
  auto next = loop.spawn(notify.wait());
  loop.settle();
  EXPECT_TRUE(late.times_out_despite([&] { notify.notify_one(); }));
  EXPECT_TRUE(next.finished()) << "the notification was lost";
}

TEST(Notify, DestroyingItEndsTheWaits) {
  TestLoop loop;
  auto notify = std::make_unique<Notify>();
  auto waiter = loop.spawn(notify->wait());
  loop.settle();
  notify.reset();
  auto r = loop.outcome(std::move(waiter));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  // The parked task is ended and reported as lost; its joiner is not left waiting.
  EXPECT_EQ(r->error().cause, TaskLost::cancelled);
}

}  // namespace
}  // namespace nolt::async
