/*
 * Checks that a log span follows a coroutine through its suspensions and stays off other work on
 * the same thread. Coroutines log their steps through note(), a ScopedCapture collects the events,
 * and steps_of() turns those of one `who` into (step, span path) pairs to compare with an expected
 * list. body() and spanned() supply a common run of suspensions for the first tests; the later
 * ones build their own coroutines for nesting, exceptions, posted handlers and spawned tasks. The
 * capture is set up before the coroutines run, so their first steps are in it.
 */
#include "common/async/span_executor.h"

#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/async/blocking.h"
#include "common/async/runtime.h"
#include "common/async/tests/test_loop.h"

namespace nolt::async {
namespace {

using testing::TestLoop;

// The names of the spans the event was logged in, outermost first, joined with '/'.
std::string span_path(const log::Event& e) {
  std::string path;
  // The separator goes in once the path has content: "outer" then "inner" gives "outer/inner", and
  // an event outside all spans gives "".
  for (const auto& s : e.spans) path += (path.empty() ? "" : "/") + s.name;
  return path;
}

using Steps = std::vector<std::pair<std::string, std::string>>;

// Every captured event of `who`, as (step, span path).
Steps steps_of(const log::ScopedCapture& capture, std::string_view who) {
  Steps out;
  for (const auto& e : capture.events()) {
    // Interleaved tasks log into one capture; the field picks out one task's events and keeps
    // their order.
    if (e.field("who") == who) out.emplace_back(e.message, span_path(e));
  }
  return out;
}

void note(std::string_view who, std::string_view step) {
  NOLT_LOG(info, "t", std::string(step), {"who", who});
}

// Resumes the coroutine from a newly queued handler, so a span set just for the handler that was
// running would be gone afterwards.
asio::awaitable<void> yield() {
  co_await asio::post(asio::use_awaitable);
}

// The timer has already expired, but async_wait still suspends and completes through the context,
// which makes this a second kind of resumption.
asio::awaitable<void> sleep_zero() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
  co_await timer.async_wait(asio::use_awaitable);
}

// Logs around the kinds of suspension a body goes through.
asio::awaitable<int> body(std::string who) {
  note(who, "start");
  co_await yield();
  note(who, "after yield");
  co_await sleep_zero();
  note(who, "after timer");
  // `who` is a parameter, not a capture, so it is stored in the child's own frame.
  auto child = [](std::string who) -> asio::awaitable<int> {
    co_await yield();
    note(who, "in child");
    co_return 7;
  };
  int v = co_await child(who);
  note(who, "after child");
  // The closure may borrow `who` because this coroutine stays suspended, with its frame alive,
  // until the blocking call is done.
  co_await run_blocking([&] { note(who, "on the blocking pool"); });
  note(who, "after blocking");
  co_return v;
}

asio::awaitable<int> spanned(std::string who) {
  note(who, "caller before");
  // An awaitable does not start until it is awaited, so although body(who) is created out here,
  // its first step already runs inside the span.
  int v = co_await in_span(log::open_span(log::Level::info, "t", "span_" + who), body(who));
  note(who, "caller after");
  co_return v;
}

// What spanned() logs, in order, with the span each step must carry.
Steps spanned_steps(std::string_view span) {
  std::string s(span);
  // The step on the blocking pool has no span, as it runs on a thread of the pool and not on the
  // body's executor. The step after it has the span again, since the body resumes on its own
  // executor.
  return {{"caller before", ""},        {"start", s},          {"after yield", s},
          {"after timer", s},           {"in child", s},       {"after child", s},
          {"on the blocking pool", ""}, {"after blocking", s}, {"caller after", ""}};
}

TEST(InSpan, InterleavedCoroutinesOnOneThreadEachKeepTheirOwnSpan) {
  log::ScopedCapture capture;
  TestLoop loop;
  std::vector<int> results;
  // Runs on the loop's one thread, so the shared vector needs no lock.
  auto keep = [&](asio::awaitable<int> task) -> asio::awaitable<void> {
    results.push_back(co_await std::move(task));
  };
  // Both tasks are queued before the loop is driven, so their steps alternate at the suspensions.
  for (auto* task : {"a", "b"})
    asio::co_spawn(loop.executor(), keep(spanned(task)), asio::detached);
  asio::co_spawn(loop.executor(), keep(body("plain")), asio::detached);
  // The blocking pool answers from its own threads: drive the loop until all three are done.
  for (int i = 0; i < 5000 && results.size() < 3; ++i) {
    loop.settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(results, (std::vector<int>{7, 7, 7}));
  EXPECT_EQ(steps_of(capture, "a"), spanned_steps("span_a"));
  EXPECT_EQ(steps_of(capture, "b"), spanned_steps("span_b"));
  // The plain body shares the thread with the two spanned ones, so a span left behind by either
  // would show in its paths.
  for (const auto& [step, path] : steps_of(capture, "plain")) EXPECT_EQ(path, "") << step;
  EXPECT_EQ(log::current_span(), nullptr);
}

// The span is carried alike on each kind of executor a task runs on, and without_span gives
// back the very executor the caller ran on.
TEST(InSpan, EachKindOfExecutorCarriesTheSpan) {
  asio::io_context io;
  // The three differ in the type held inside any_io_executor: the context's own executor, a strand
  // over that, and a strand over an already type-erased one.
  const std::vector<std::pair<std::string, asio::any_io_executor>> executors = {
      {"context", io.get_executor()},
      {"context_strand", asio::make_strand(io.get_executor())},
      {"task_strand", asio::make_strand(asio::any_io_executor(io.get_executor()))},
  };
  log::ScopedCapture capture;
  for (const auto& [who, ex] : executors) {
    auto check = [](std::string who, asio::any_io_executor ex) -> asio::awaitable<void> {
      EXPECT_EQ(co_await spanned(who), 7) << who;
      auto seen = [](std::string who) -> asio::awaitable<asio::any_io_executor> {
        note(who, "start");
        // Inside in_span the coroutine's executor is the one that carries the span, so it has to
        // be unwrapped before it can equal the caller's.
        co_return without_span(co_await asio::this_coro::executor);
      };
      auto inside = co_await in_span(log::open_span(log::Level::info, "t", "again"), seen(who));
      // Equality of any_io_executor covers the type of the wrapped executor as well as its value,
      // so one with an extra layer would not match.
      EXPECT_TRUE(inside == ex) << who;
    };
    asio::co_spawn(ex, check(who, ex), asio::detached);
    // run() leaves the context stopped once it is out of work, and without a restart the next
    // executor's task would not run.
    io.restart();
    io.run();
    auto steps = spanned_steps("span_" + who);
    // seen() logs after spanned() has finished, so its step comes last, under its own span.
    steps.emplace_back("start", "again");
    EXPECT_EQ(steps_of(capture, who), steps) << who;
  }
}

TEST(InSpan, DoesNotLeakToTheNextHandlerOnTheThread) {
  log::ScopedCapture capture;
  TestLoop loop;
  loop.run([&]() -> asio::awaitable<void> {
    // The body does not wait for the handler it posts, so the handler has to get the span from the
    // executor and not from the running body.
    co_await in_span(log::open_span(log::Level::info, "t", "s"), []() -> asio::awaitable<void> {
      // Queued from inside the span on the same executor, but not a resumption of the body.
      asio::post(co_await asio::this_coro::executor, [] { note("posted", "runs"); });
      co_return;
    }());
  }());
  auto ex = loop.executor();
  // Goes to the loop's plain executor, on the thread that has just run spanned work.
  asio::post(ex, [] { note("next", "runs"); });
  loop.settle();
  EXPECT_EQ(log::current_span(), nullptr);
  EXPECT_EQ(steps_of(capture, "next"), (Steps{{"runs", ""}}));
  // A handler posted on the body's own executor is work of the span.
  EXPECT_EQ(steps_of(capture, "posted"), (Steps{{"runs", "s"}}));
}

TEST(InSpan, NestsAndRestoresTheOuterSpan) {
  log::ScopedCapture capture;
  TestLoop loop;
  auto inner = []() -> asio::awaitable<void> {
    note("n", "inner start");
    co_await yield();
    note("n", "inner end");
  };
  auto outer = [&]() -> asio::awaitable<void> {
    note("n", "outer start");
    co_await in_span(log::open_span(log::Level::info, "t", "inner"), inner());
    // Logged straight after the inner body ends, with no suspension of outer() in between; the
    // step after the yield then checks a later resumption as well.
    note("n", "outer after inner");
    co_await yield();
    note("n", "outer end");
  };
  loop.run(in_span(log::open_span(log::Level::info, "t", "outer"), outer()));
  EXPECT_EQ(steps_of(capture, "n"), (Steps{{"outer start", "outer"},
                                           {"inner start", "outer/inner"},
                                           {"inner end", "outer/inner"},
                                           {"outer after inner", "outer"},
                                           {"outer end", "outer"}}));
}

TEST(InSpan, ExceptionsAndNullSpansPassThrough) {
  log::ScopedCapture capture;
  TestLoop loop;
  auto thrower = []() -> asio::awaitable<int> {
    // The suspension makes the exception leave from a resumed step, so it has to travel through
    // in_span to the awaiting coroutine.
    co_await yield();
    throw std::runtime_error("boom");
    co_return 0;
  };
  std::string caught;
  loop.run([&]() -> asio::awaitable<void> {
    try {
      co_await in_span(log::open_span(log::Level::info, "t", "s"), thrower());
    } catch (const std::runtime_error& e) {
      caught = e.what();
      // Logged from the handler to show that the span has ended by the time the exception arrives.
      note("x", "caught");
    }
    // With a null span the body runs as if awaited directly: no span is added and its value still
    // comes through.
    int v = co_await in_span<int>(nullptr, []() -> asio::awaitable<int> {
      note("x", "unspanned");
      co_return 3;
    }());
    EXPECT_EQ(v, 3);
  }());
  EXPECT_EQ(caught, "boom");
  EXPECT_EQ(steps_of(capture, "x"), (Steps{{"caught", ""}, {"unspanned", ""}}));
}

TEST(InSpan, TasksSpawnedOnTheBodysExecutorCarryTheSpanOthersDoNot) {
  log::ScopedCapture capture;
  TestLoop loop;
  // Nothing drives this context until other.run() below, after the spanned body has ended.
  asio::io_context other;
  loop.run(in_span(log::open_span(log::Level::info, "t", "s"), [&]() -> asio::awaitable<void> {
    auto task = [](std::string who) -> asio::awaitable<void> {
      co_await yield();
      note(who, "runs");
    };
    // Read inside the body, this_coro::executor is the span's executor, and that is how the new
    // task gets the span. The task on `other` is started from the same place but on a plain
    // executor.
    auto inherited = spawn(co_await asio::this_coro::executor, task("inherited"));
    (void)spawn(other.get_executor(), task("elsewhere"));
    co_await std::move(inherited).join();
  }()));
  other.run();
  EXPECT_EQ(steps_of(capture, "inherited"), (Steps{{"runs", "s"}}));
  EXPECT_EQ(steps_of(capture, "elsewhere"), (Steps{{"runs", ""}}));
}

// A task spawned inside a span runs in it, and spans opened inside the task nest under it.
TEST(InSpan, NestsInsideATaskSpawnedInASpan) {
  log::ScopedCapture capture;
  TestLoop loop;
  auto inner = []() -> asio::awaitable<void> {
    // Yields first, so the step is logged from a resumption rather than from the first run.
    co_await yield();
    note("t", "in inner");
  };
  auto task = [&]() -> asio::awaitable<void> {
    note("t", "task start");
    co_await in_span(log::open_span(log::Level::info, "t", "inner"), inner());
    // The task must come back to "outer" after another suspension, not just right after the inner
    // span ends.
    co_await yield();
    note("t", "task end");
  };
  loop.run(in_span(log::open_span(log::Level::info, "t", "outer"), [&]() -> asio::awaitable<void> {
    co_await spawn(co_await asio::this_coro::executor, task()).join();
  }()));
  EXPECT_EQ(steps_of(capture, "t"),
            (Steps{{"task start", "outer"}, {"in inner", "outer/inner"}, {"task end", "outer"}}));
}

// Many spanned tasks on a multi-threaded runtime, each hopping threads at every suspension.
TEST(InSpan, KeepsEachTasksSpanAcrossWorkerThreads) {
  log::ScopedCapture capture;
  auto rt = Runtime::start({.worker_threads = 4});
  ASSERT_TRUE(rt);
  constexpr int kTasks = 32;
  (*rt)->block_on([](Runtime& rt) -> asio::awaitable<void> {
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < kTasks; ++i) {
      // A distinct `who` for each task lets steps_of() separate its events from those of the other
      // 31.
      std::string who = std::to_string(i);
      auto work = [](std::string who) -> asio::awaitable<void> {
        for (int step = 0; step < 20; ++step) {
          co_await yield();
          co_await sleep_zero();
          note(who, "step");
        }
      };
      tasks.push_back(
          rt.spawn(in_span(log::open_span(log::Level::info, "t", "task_" + who), work(who))));
    }
    // All steps must be logged before the capture is read, so the tasks are joined first.
    for (auto& t : tasks) co_await std::move(t).join();
  }(**rt));
  for (int i = 0; i < kTasks; ++i) {
    auto steps = steps_of(capture, std::to_string(i));
    // Without the size check, a task whose events went missing would pass the loop below with
    // nothing to compare.
    ASSERT_EQ(steps.size(), 20u);
    for (const auto& [step, path] : steps) EXPECT_EQ(path, "task_" + std::to_string(i));
  }
}

}  // namespace
}  // namespace nolt::async
