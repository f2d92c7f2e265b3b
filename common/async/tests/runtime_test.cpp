#include "common/async/runtime.h"

#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "common/async/blocking.h"
#include "common/async/tests/test_loop.h"

namespace nolt {
namespace {

std::unique_ptr<Runtime> start_runtime(RuntimeOptions options = {}) {
  auto rt = Runtime::start(options);
  if (!rt) throw std::runtime_error(rt.error().to_string());
  return std::move(*rt);
}

TEST(Runtime, HasOneWorkerPerCoreByDefault) {
  auto rt = start_runtime();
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
    EXPECT_EQ(std::this_thread::get_id(), worker) << "not resumed on its own executor";
    co_await run_blocking([] {});  // void calls too
    try {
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
  testing::TestLoop loop;
  auto rt = start_runtime({.worker_threads = 1});
  auto task = rt->spawn([]() -> asio::awaitable<void> {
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

}  // namespace
}  // namespace nolt
