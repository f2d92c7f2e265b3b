/*
 * Checks where the runtime runs code and what becomes of tasks when it stops. block_on drives a
 * coroutine on the calling thread, spawn puts tasks on workers, and run_blocking moves a plain
 * call to a separate thread and brings its result or exception back. Most placement checks compare
 * thread ids taken inside coroutines. The stop tests destroy the runtime with tasks still pending
 * and then join them from a TestLoop, which does not depend on the runtime.
 */
#include "common/async/runtime.h"

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>

#include "common/async/blocking.h"
#include "common/async/tests/test_loop.h"
#include "common/async/workers.h"

namespace nolt::async {
namespace {

// Throws when the runtime cannot start, which fails the calling test at once and spares each one
// the check of the result.
std::unique_ptr<Runtime> start_runtime(RuntimeOptions options = {}) {
  auto rt = Runtime::start(options);
  if (!rt) throw std::runtime_error(rt.error().to_string());
  return std::move(*rt);
}

TEST(Runtime, HasOneWorkerPerCoreByDefault) {
  auto rt = start_runtime();
  // hardware_concurrency() may return 0 when the count is unknown; one worker is expected then.
  EXPECT_EQ(rt->worker_threads(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, BlockOnDrivesMainOnTheCallingThreadAndTasksOnWorkers) {
  auto rt = start_runtime({.worker_threads = 2});
  const auto caller = std::this_thread::get_id();
  auto [main_thread, task_thread] =
      rt->block_on([](Runtime& rt) -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
        auto here = std::this_thread::get_id();
        auto task = rt.spawn(
            []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
        // The main coroutine suspends here, and its own thread stays the caller's while the task
        // runs elsewhere.
        auto there = co_await std::move(task).join();
        co_return std::pair{here, there.value()};
      }(*rt));
  EXPECT_EQ(main_thread, caller);
  EXPECT_NE(task_thread, caller);
}

TEST(Runtime, BlockOnRethrowsWhatMainThrew) {
  auto rt = start_runtime({.worker_threads = 1});
  auto main = []() -> asio::awaitable<int> {
    throw std::runtime_error("no database");
    // Not reached, but it makes the lambda a coroutine: the exception is then thrown when block_on
    // runs it, not by the call main() outside.
    co_return 0;
  };
  EXPECT_THROW(rt->block_on(main()), std::runtime_error);
}

TEST(Runtime, RunBlockingUsesItsOwnThreadsAndPassesResultsBack) {
  auto rt = start_runtime({.worker_threads = 1, .blocking_threads = 1});
  auto task = rt->spawn([]() -> asio::awaitable<std::string> {
    auto worker = std::this_thread::get_id();
    auto blocking = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(blocking, worker);
    // The call ran on another thread, so this shows that the coroutine came back to its worker
    // before going on.
    EXPECT_EQ(std::this_thread::get_id(), worker) << "not resumed on its own executor";
    co_await run_blocking([] {});  // void calls too
    try {
      // The exception is thrown on the blocking thread and must surface at this co_await, inside
      // the task's own try block.
      co_await run_blocking([]() -> int { throw std::runtime_error("disk full"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  }());
  auto r = rt->block_on(std::move(task).join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "disk full");
}

// A task still queued in the runtime when it goes away, started or not, is reported cancelled to
// its joiner.
TEST(Runtime, TaskPendingAtStopIsReportedCancelled) {
  // Joins the task after the runtime is gone, so it needs a loop of its own.
  testing::TestLoop loop;
  auto rt = start_runtime({.worker_threads = 1});
  auto task = rt->spawn([]() -> asio::awaitable<void> {
    // A timer set to the largest time point does not fire, so only the stop can end this task.
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  }());
  rt.reset();
  auto r = loop.outcome(std::move(task));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().cause, TaskLost::cancelled);
}

// The thread `ex` runs a handler on.
std::thread::id thread_of(Runtime& rt, asio::any_io_executor ex) {
  // The free spawn() takes the executor to run on, where rt.spawn() would choose the worker itself
  // and make the answer meaningless.
  auto task = spawn(
      ex, []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  return rt.block_on(std::move(task).join()).value();
}

TEST(Runtime, ExecutorsAndNextWorkerTakeEveryWorkerInTurn) {
  auto rt = start_runtime({.worker_threads = 3});
  std::set<std::thread::id> from_executor, from_next;
  asio::any_io_executor ex = rt->executor();
  for (int i = 0; i < 3; ++i) {
    from_executor.insert(thread_of(*rt, rt->executor()));
    // Each step starts from the previous result. Three steps over three workers must give three
    // different threads, so a repeated worker would show as a set of fewer than 3.
    ex = next_worker(ex);
    from_next.insert(thread_of(*rt, ex));
  }
  EXPECT_EQ(from_executor.size(), 3u);
  EXPECT_EQ(from_next.size(), 3u);
  EXPECT_EQ(from_executor, from_next);
}

// A task's timers and the sockets it opens belong to its worker, so their completions resume it
// there, whichever thread last touched them.
TEST(Runtime, ATaskStaysOnItsWorkerAcrossItsWaits) {
  auto rt = start_runtime({.worker_threads = 4});
  for (int t = 0; t < 8; ++t) {
    auto task = rt->spawn([]() -> asio::awaitable<bool> {
      auto start = std::this_thread::get_id();
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < 20; ++i) {
        // Built on the task's own executor, so its completion comes from that worker's context.
        // Twenty short waits in each of eight tasks give a move to another thread many chances to
        // show.
        asio::steady_timer timer(ex, std::chrono::microseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
        if (std::this_thread::get_id() != start) co_return false;
      }
      co_return true;
    }());
    auto stayed = rt->block_on(std::move(task).join());
    ASSERT_TRUE(stayed);
    EXPECT_TRUE(*stayed) << "task " << t << " moved to another worker";
  }
}

TEST(Runtime, OtherContextsAreNotWorkers) {
  asio::io_context other;
  asio::any_io_executor mine = other.get_executor();
  asio::any_io_executor fallback = asio::system_executor();
  // An executor that belongs to no worker comes back unchanged from next_worker, while worker_of
  // answers with the fallback, also when a strand wraps it.
  EXPECT_EQ(next_worker(mine), mine);
  EXPECT_EQ(worker_of(mine, fallback), fallback);
  EXPECT_EQ(worker_of(asio::make_strand(mine), fallback), fallback);
}

TEST(Runtime, WorkerOfSeesThroughAStrand) {
  auto rt = start_runtime({.worker_threads = 2});
  auto ex = rt->executor();
  // The fallback is an empty executor, which differs from ex, so equality can only come from
  // finding the worker inside the strand.
  EXPECT_EQ(worker_of(asio::make_strand(ex), {}), ex);
}

// Each worker's pending tasks wait on timers of the other workers when the runtime goes away:
// destroying one worker's handlers must not reach a worker already gone.
TEST(Runtime, TasksHoldingAnotherWorkersTimersAreCancelledAtStop) {
  testing::TestLoop loop;
  auto rt = start_runtime({.worker_threads = 3});
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 6; ++i) {
    tasks.push_back(rt->spawn([](asio::any_io_executor elsewhere) -> asio::awaitable<void> {
      // The timer is bound to the executor passed in rather than to the one the task runs on, so
      // its wait is held by the context it was given.
      asio::steady_timer forever(elsewhere, asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::use_awaitable);
    }(next_worker(rt->executor()))));
  }
  rt.reset();
  for (auto& task : tasks) {
    auto r = loop.outcome(std::move(task));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().cause, TaskLost::cancelled);
  }
}

}  // namespace
}  // namespace nolt::async
