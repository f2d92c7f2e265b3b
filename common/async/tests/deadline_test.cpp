/*
 * Checks how with_deadline and within_deadline settle the contest between an operation and its
 * time limit. Most tests park an operation on a Notify, move a ManualClock past or short of the
 * limit, and read the outcome from a TestLoop. They also check that a cancelled operation leaves
 * nothing queued, by storing a notification and seeing a new wait take it. One test uses the
 * system clock and an io_context, so there a real timer fires.
 */
#include "common/async/deadline.h"

#include <chrono>

#include <gtest/gtest.h>

#include "common/async/clock.h"
#include "common/async/notify.h"
#include "common/async/rw_lock.h"
#include "common/async/tests/test_loop.h"

namespace nolt::async {
namespace {

using namespace std::chrono_literals;
using testing::TestLoop;

asio::awaitable<int> ready_value() {
  co_return 7;
}

// An operation that finishes on its first run wins, however late the deadline is.
TEST(WithDeadline, RunsTheOperationBeforeLookingAtTheDeadline) {
  TestLoop loop;
  ManualClock clock;
  // An instant one second in the past makes the deadline expired from the start, so a value can
  // come back only if the operation runs first.
  const Clock::time_point past = clock.now() - 1s;
  EXPECT_EQ(loop.run(with_deadline(clock, past, ready_value())), 7);
  EXPECT_EQ(loop.run(with_deadline(past, ready_value())), 7) << "on the system clock";
  EXPECT_EQ(loop.run(with_deadline(clock, 0s, ready_value())), 7);
  auto lock = RwLock::create();
  EXPECT_TRUE(loop.run(with_deadline(clock, past, lock->lock_exclusive())))
      << "a free lock is taken despite the passed deadline";
}

TEST(WithDeadline, ExpiryCancelsTheOperation) {
  TestLoop loop;
  ManualClock clock;
  Notify notify;
  auto bounded = loop.spawn(with_deadline(clock, 10s, notify.wait()));
  loop.settle();
  clock.advance(9s);
  loop.settle();
  EXPECT_FALSE(bounded.finished()) << "expired early";
  // Time now stands at 9s + 1s = 10s, exactly the limit, so reaching the instant is enough to
  // expire.
  clock.advance(1s);
  auto r = loop.outcome(std::move(bounded));
  ASSERT_TRUE(r && *r);
  ASSERT_FALSE(**r);
  EXPECT_EQ((*r)->error().kind(), ErrorKind::timeout);
  EXPECT_TRUE(is_deadline_expiry((*r)->error()));
  // The copy gets extra context, and the expiry must still be recognised, so callers can add
  // context without losing the distinction.
  EXPECT_TRUE(is_deadline_expiry(Error((*r)->error()).context("polling")))
      << "context keeps it the expiry";
  // The cancelled wait left the queue, so the next notification is stored for a new wait.
  notify.notify_one();
  EXPECT_TRUE(loop.outcome(loop.spawn(notify.wait())).has_value());
}

TEST(WithDeadline, ValueProducedDespiteTheCancellationIsKept) {
  TestLoop loop;
  ManualClock clock;
  Notify notify;
  // This operation swallows the cancellation and still returns 5. The deadline has passed, but the
  // value was produced, so it must be returned in place of the time-out.
  auto stubborn = [](Notify& n) -> asio::awaitable<int> {
    try {
      co_await n.wait();
    } catch (const boost::system::system_error&) {
    }
    co_return 5;
  };
  auto bounded = loop.spawn(with_deadline(clock, 1s, stubborn(notify)));
  loop.settle();
  clock.advance(1s);
  auto r = loop.outcome(std::move(bounded));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 5);
}

TEST(WithDeadline, OperationErrorsPassThroughUnchanged) {
  TestLoop loop;
  // The operation already returns a Result<int>, and with_deadline gives back the same type
  // without nesting it. Its own error and an expiry therefore share one error channel, which is
  // why is_deadline_expiry() is needed.
  auto failing = []() -> asio::awaitable<Result<int>> { co_return fail("no such run"); };
  Result<int> r = loop.run(with_deadline(1h, failing()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no such run");
  EXPECT_NE(r.error().kind(), ErrorKind::timeout);

  // The operation's own time-out, in the very words of the expiry, is not the expiry.
  auto timing_out = []() -> asio::awaitable<Result<int>> {
    co_return fail("deadline expired", ErrorKind::timeout);
  };
  r = loop.run(with_deadline(1h, timing_out()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::timeout);
  EXPECT_FALSE(is_deadline_expiry(r.error()));
}

TEST(WithDeadline, CancellingTheCallerCancelsTheOperation) {
  TestLoop loop;
  ManualClock clock;
  Notify notify;
  auto caller = loop.spawn(with_deadline(clock, 1h, notify.wait()));
  loop.settle();
  // The abort comes from outside, so the task counts as lost with the cause cancelled and carries
  // no time-out result. Both halves must be cleaned up: the clock's sleeper and the queued wait.
  caller.abort();
  auto r = loop.outcome(std::move(caller));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().cause, TaskLost::cancelled);
  EXPECT_EQ(clock.sleepers(), 0u) << "the deadline's sleep was left behind";
  notify.notify_one();
  EXPECT_TRUE(loop.outcome(loop.spawn(notify.wait())).has_value()) << "the wait was left queued";
}

TEST(WithDeadline, ExpiresOnTheSystemClock) {
  asio::io_context io;  // run() blocks until the real timer has fired
  Notify never;
  std::optional<Result<void>> r;
  asio::co_spawn(io, with_deadline(1ms, never.wait()),
                 [&](std::exception_ptr, Result<void> v) { r = std::move(v); });
  io.run();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), ErrorKind::timeout);
}

// within_deadline: an operation's own error stays its answer; the expiry is nothing, also when
// the cancelled operation still answered.
TEST(WithinDeadline, KeepsTheOperationsErrorApartFromTheExpiry) {
  TestLoop loop;
  ManualClock clock;
  auto failing = []() -> asio::awaitable<Result<int>> {
    co_return fail("deadline expired", ErrorKind::timeout);  // the same words, its own error
  };
  // The outer layer says whether the operation answered in time, the inner one is its own Result.
  // A failure worded like the expiry thus still arrives as an answer.
  auto failed = loop.run(within_deadline(clock, 1s, failing()));
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().message(), "deadline expired");

  Notify notify;
  auto stubborn = [](Notify& n) -> asio::awaitable<Result<int>> {
    try {
      co_await n.wait();
    } catch (const boost::system::system_error&) {
      // Here the cancellation is turned into an ordinary error. It arrives after the limit, so
      // within_deadline must report nothing rather than this error.
      co_return fail("cancelled", ErrorKind::cancelled);
    }
    co_return 5;
  };
  auto bounded = loop.spawn(within_deadline(clock, 1s, stubborn(notify)));
  loop.settle();
  clock.advance(1s);
  auto expired = loop.outcome(std::move(bounded));  // the task's outcome, then its answer
  ASSERT_TRUE(expired && *expired);
  EXPECT_FALSE(**expired) << "what the cancellation brought counts as the expiry";

  // The limit counts from the clock's present reading, so the earlier advance does not use it up.
  // The notification arrives with no time passed, and the answer is kept.
  auto in_time = loop.spawn(within_deadline(clock, 1s, stubborn(notify)));
  loop.settle();
  notify.notify_one();
  // Four layers are peeled off: the task finished, it was not lost, the operation was in time, and
  // finally the Result<int> holding 5.
  auto answered = loop.outcome(std::move(in_time));
  ASSERT_TRUE(answered && *answered && **answered);
  const Result<int>& value = ***answered;
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 5);
}

}  // namespace
}  // namespace nolt::async
