/*
 * Checks what a join reports when a task returns, throws, is aborted or is destroyed with its
 * executor, and that dropping a handle or abandoning a join leaves the task running. The table
 * test runs each task on an io_context of its own and joins it from a separate TestLoop. The other
 * tests use one loop, and two of them hold the task at a Notify so that it is still unfinished
 * when its handle or join goes away.
 */
#include "common/async/spawn.h"

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "common/async/notify.h"
#include "common/async/tests/test_loop.h"

namespace nolt::async {
namespace {

using testing::TestLoop;

// The expiry is the latest time point there is, so in practice the wait ends by cancellation or
// with the destruction of its context.
asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// What join() reports for each way a task can end.
TEST(JoinHandle, TellsAResultFromALostTask) {
  struct Case {
    std::string name;
    // Starts the task on `io`, which it may then run, abort or destroy.
    std::function<JoinHandle<int>(std::unique_ptr<asio::io_context>& io)> run;
    // Empty when the task is expected to be lost; `cause` and `message` are compared only then.
    std::optional<int> value;
    TaskLost::Cause cause;
    std::string message;
  };
  auto settle = [](asio::io_context& io) {
    // A poll that runs out of work leaves the context stopped, and a second one would then do
    // nothing.
    io.restart();
    io.poll();
  };
  const Case cases[] = {
      {"returned",
       [&](auto& io) {
         auto h = spawn(io->get_executor(), []() -> asio::awaitable<int> { co_return 7; }());
         settle(*io);
         return h;
       },
       7,
       {},
       {}},
      {"threw",
       [&](auto& io) {
         // The co_return, though not reached, makes the lambda a coroutine, so the exception is
         // thrown when the task runs and not by this call.
         auto h = spawn(io->get_executor(), []() -> asio::awaitable<int> {
           throw std::runtime_error("boom");
           co_return 0;
         }());
         settle(*io);
         return h;
       },
       {},
       TaskLost::panicked,
       "panicked: boom"},
      {"aborted while waiting",
       [&](auto& io) {
         auto h = spawn(io->get_executor(), []() -> asio::awaitable<int> {
           co_await wait_forever();
           co_return 0;
         }());
         // Brings the task to its timer wait; the second settle, after abort(), lets the
         // cancellation take effect.
         settle(*io);
         h.abort();
         settle(*io);
         return h;
       },
       {},
       TaskLost::cancelled,
       "cancelled"},
      {"destroyed with its executor before it started",
       [&](auto& io) {
         // The context is not polled before the reset, so the task is destroyed without having
         // run.
         auto h = spawn(io->get_executor(), []() -> asio::awaitable<int> { co_return 1; }());
         io.reset();
         return h;
       },
       {},
       TaskLost::cancelled,
       "cancelled"},
      {"destroyed with its executor while waiting",
       [&](auto& io) {
         auto h = spawn(io->get_executor(), []() -> asio::awaitable<int> {
           co_await wait_forever();
           co_return 1;
         }());
         // Polls first, so the reset destroys a coroutine suspended in the middle of its wait.
         settle(*io);
         io.reset();
         return h;
       },
       {},
       TaskLost::cancelled,
       "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The join needs a context that outlives the task's, as two of the cases leave `io` empty.
    TestLoop joiner;
    auto io = std::make_unique<asio::io_context>();
    auto r = joiner.outcome(c.run(io));
    ASSERT_TRUE(r) << "join did not finish";
    if (c.value) {
      ASSERT_TRUE(*r) << r->error().message();
      EXPECT_EQ(**r, *c.value);
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().cause, c.cause);
      EXPECT_EQ(r->error().message(), c.message);
    }
  }
}

TEST(JoinHandle, DroppingTheHandleLeavesTheTaskRunning) {
  TestLoop loop;
  Notify go;
  bool done = false;
  {
    auto h = loop.spawn([](Notify& go, bool& done) -> asio::awaitable<void> {
      co_await go.wait();
      done = true;
    }(go, done));
    // The task is waiting on `go` when the handle is destroyed at the end of this block.
    loop.settle();
  }
  go.notify_one();
  loop.settle();
  EXPECT_TRUE(done);
}

TEST(JoinHandle, AbortAfterTheTaskFinishedKeepsItsValue) {
  TestLoop loop;
  auto h = loop.spawn([]() -> asio::awaitable<int> { co_return 3; }());
  // Lets the task finish before abort(), which then has nothing left to cancel.
  loop.settle();
  h.abort();
  auto r = loop.outcome(std::move(h));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 3);
}

TEST(JoinHandle, AbandonedJoinLeavesTheTaskRunning) {
  TestLoop loop;
  Notify go;
  bool done = false;
  auto task = loop.spawn([](Notify& go, bool& done) -> asio::awaitable<void> {
    co_await go.wait();
    done = true;
  }(go, done));
  // The watcher's whole body is the join, so aborting the watcher abandons the join and not the
  // task behind it.
  auto watcher = loop.spawn(std::move(task).join());
  loop.settle();
  watcher.abort();
  auto watched = loop.outcome(std::move(watcher));
  ASSERT_TRUE(watched);
  // The watcher itself is reported as lost, which shows it was still waiting in the join.
  EXPECT_FALSE(*watched) << "the join was not abandoned";
  go.notify_one();
  loop.settle();
  EXPECT_TRUE(done) << "abandoning the join stopped the task";
}

}  // namespace
}  // namespace nolt::async
