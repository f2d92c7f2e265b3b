/*
 * Checks that await_on runs work on another executor while its result, its exception and the
 * caller's cancellation cross between the two sides. The first two tests put caller and child on
 * separate strands of one pool and record in atomics which strand was running. The third starts
 * many short rounds in which a timer competes with the work. Coroutine lambdas here capture locals
 * by reference, so the test body blocks in wait_on or pool.join() before those locals go away.
 */
#include "common/async/await_on.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async/spawn.h"
#include "common/testing/run_io.h"

namespace nolt::async {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Strand = asio::strand<asio::any_io_executor>;

// The timer takes the executor of the awaiting coroutine, so the sleep ends on the strand its
// caller runs on. A cancelled wait throws boost::system::system_error through use_awaitable.
asio::awaitable<void> sleep_for(std::chrono::microseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Where the child ran, where the caller resumed, and what came back.
TEST(AwaitOn, RunsTheWorkThereAndResumesTheCallerHere) {
  asio::thread_pool pool(2);
  Strand here = asio::make_strand(pool.get_executor());
  Strand there = asio::make_strand(pool.get_executor());
  std::atomic<bool> child_there{false}, caller_here{false};
  auto child = [&]() -> asio::awaitable<int> {
    child_there = there.running_in_this_thread();
    co_return 7;
  };
  auto thrower = [&]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // This unreachable co_return is what makes the lambda a coroutine. Without it the throw would
    // happen in the call to thrower(), before await_on had anything to run.
    co_return;
  };
  auto caller = [&]() -> asio::awaitable<std::string> {
    int v = co_await await_on(there, child());
    caller_here = here.running_in_this_thread();
    try {
      co_await await_on(there, thrower());
    } catch (const std::runtime_error& e) {
      co_return std::to_string(v) + " " + e.what();
    }
    co_return "no exception";
  };
  auto r = nolt::testing::wait_on(here, caller());
  EXPECT_EQ(r, "7 boom");
  EXPECT_TRUE(child_there);
  EXPECT_TRUE(caller_here);
  pool.join();
}

// A cancelled caller cancels the work, on the work's strand, and waits for it to end.
TEST(AwaitOn, CancellationReachesTheWorkOnItsStrand) {
  asio::thread_pool pool(2);
  Strand here = asio::make_strand(pool.get_executor());
  Strand there = asio::make_strand(pool.get_executor());
  std::atomic<bool> aborted_there{false};
  auto child = [&]() -> asio::awaitable<int> {
    try {
      co_await sleep_for(std::chrono::hours(1));
    } catch (const boost::system::system_error&) {
      aborted_there = there.running_in_this_thread();
      throw;
    }
    co_return 1;
  };
  auto caller = [&]() -> asio::awaitable<int> {
    // The 1ms sleep wins, so the variant holds index 1. The || operator cancels the losing side
    // and waits for it to end, which is why aborted_there is already set when wait_on returns.
    auto r = co_await (await_on(there, child()) || sleep_for(1ms));
    co_return static_cast<int>(r.index());
  };
  EXPECT_EQ(nolt::testing::wait_on(here, caller()), 1);
  EXPECT_TRUE(aborted_there);
  pool.join();
}

// Cancellations that land while the work is finishing on its own strand: run under
// ThreadSanitizer, forwarding them from the caller's strand is a use-after-free.
TEST(AwaitOn, CancellationRacingTheWorksEndIsSafe) {
  asio::thread_pool pool(4);
  std::atomic<int> finished{0}, won{0};
  constexpr int kRounds = 2000;
  auto round = [&](int i) -> asio::awaitable<void> {
    Strand there = asio::make_strand(pool.get_executor());
    auto child = [](std::chrono::microseconds d) -> asio::awaitable<int> {
      co_await sleep_for(d);
      co_return 1;
    };
    // The remainders shift the two delays against each other: i = 4 gives 4us on both sides, i = 7
    // gives the work 0us against 2us, and i = 5 gives it 5us against 0us.
    auto r = co_await (await_on(there, child(std::chrono::microseconds(i % 7))) ||
                       sleep_for(std::chrono::microseconds(i % 5)));
    if (r.index() == 0) ++won;
    ++finished;
  };
  for (int i = 0; i < kRounds; ++i) {
    (void)spawn(pool.get_executor(), round(i));
  }
  pool.join();
  EXPECT_EQ(finished, kRounds);
  EXPECT_GT(won, 0) << "the work never finished first: the race was not exercised";
}

}  // namespace
}  // namespace nolt::async
