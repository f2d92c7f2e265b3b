#include "common/async/recheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/async/tests/test_loop.h"
#include "common/core/error.h"

namespace nolt::async {
namespace {

using namespace std::chrono_literals;
using testing::TestLoop;
using Descriptor = asio::posix::stream_descriptor;

// A pipe whose read end the wait watches; a byte in it makes every wait report readiness.
struct Pipe {
  int ends[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() { ::close(ends[1]); }  // the read end belongs to the descriptor
  void put() { EXPECT_EQ(::write(ends[1], "x", 1), 1); }
};

// The condition under test: what check() answers, and how often it was asked.
struct Condition {
  Result<std::optional<int>> answer = std::optional<int>();
  int asked = 0;
  Result<std::optional<int>> operator()() {
    ++asked;
    return answer;
  }
};

struct Waiting {
  TestLoop loop;
  ManualClock clock;
  Pipe pipe;
  Descriptor readable{loop.executor(), pipe.ends[0]};
  Condition condition;

  JoinHandle<Result<std::optional<int>>> start(Clock::duration limit) {
    return loop.spawn(wait_and_recheck(readable, Descriptor::wait_read, clock, clock.now() + limit,
                                       [this] { return condition(); }));
  }
  void advance(Clock::duration d) {
    clock.advance(d);
    loop.settle();
  }
};

// Readiness that keeps being reported while the condition does not hold: the wait goes on to its
// deadline, asking again once per pause instead of spinning, and ends with none.
TEST(WaitAndRecheck, AStaleReportDoesNotEndTheWait) {
  Waiting w;
  w.pipe.put();
  auto waiting = w.start(50ms);
  w.loop.settle();
  EXPECT_EQ(w.condition.asked, 2) << "asked at once and after the report";
  w.advance(4ms);
  EXPECT_EQ(w.condition.asked, 2) << "asked again within the pause";
  for (int ms = 4; ms < 49; ++ms) w.advance(1ms);
  EXPECT_FALSE(waiting.finished()) << "a stale report ended the wait";
  EXPECT_LE(w.condition.asked, 2 + 2 * 10);
  w.advance(1ms);
  auto r = w.loop.outcome(std::move(waiting));
  ASSERT_TRUE(r && *r && **r);
  EXPECT_EQ(***r, std::nullopt);
}

// The condition decides: once it holds, the next look ends the wait with its value; an error
// ends it too.
TEST(WaitAndRecheck, TheConditionsAnswerEndsTheWait) {
  struct Case {
    const char* name;
    bool stale_reports;
    Result<std::optional<int>> answer;
  };
  const Case cases[] = {
      {"value after stale reports", true, std::optional<int>(7)},
      {"value announced by a real report", false, std::optional<int>(7)},
      {"error", false, fail("waitpid: no child process")},
  };
  for (const auto& c : cases) {
    Waiting w;
    if (c.stale_reports) w.pipe.put();
    auto waiting = w.start(1h);
    w.advance(12ms);
    EXPECT_FALSE(waiting.finished()) << c.name;
    w.condition.answer = c.answer;
    if (!c.stale_reports) w.pipe.put();
    w.advance(5ms);
    auto r = w.loop.outcome(std::move(waiting));
    ASSERT_TRUE(r && *r) << c.name;
    ASSERT_EQ(static_cast<bool>(**r), static_cast<bool>(c.answer)) << c.name;
    if (c.answer) {
      EXPECT_EQ(***r, 7) << c.name;
    } else {
      EXPECT_EQ((**r).error().message(), "waitpid: no child process") << c.name;
    }
  }
}

// A condition that already holds is answered without any wait, deadline passed or not.
TEST(WaitAndRecheck, AHeldConditionIsAnsweredAtOnce) {
  Waiting w;
  w.condition.answer = std::optional<int>(3);
  auto r = w.loop.outcome(w.start(0ms));
  ASSERT_TRUE(r && *r && **r);
  EXPECT_EQ(***r, 3);
  EXPECT_EQ(w.condition.asked, 1);
}

// A descriptor whose reactor reports readiness at every wait (the event of another descriptor)
// while the one poll() is asked about is `watched`.
struct Misreporting {
  using wait_type = Descriptor::wait_type;
  static constexpr wait_type wait_read = Descriptor::wait_read;
  static constexpr wait_type wait_write = Descriptor::wait_write;
  Descriptor& reporter;
  int watched;
  int native_handle() const { return watched; }
  template <typename Token>
  auto async_wait(wait_type, Token&& token) {
    return reporter.async_wait(Descriptor::wait_read, std::forward<Token>(token));
  }
};

// Readiness is what poll() finds after a report, never the report: stale reports keep the wait
// going until the watched descriptor is ready; a ready one ends it at once.
TEST(WaitReady, ReadinessIsRecheckedAfterEachReport) {
  struct Case {
    const char* name;
    bool stale_reports;
    bool ready_at_start;
  };
  const Case cases[] = {
      {"stale reports, then readiness", true, false},
      {"a real report", false, false},
      {"ready before the wait", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Waiting w;
    Pipe watched;
    Descriptor quiet(w.loop.executor(), ::dup(watched.ends[0]));
    if (c.stale_reports) w.pipe.put();
    if (c.ready_at_start) watched.put();
    Misreporting d{c.stale_reports ? w.readable : quiet, watched.ends[0]};
    auto waiting = w.loop.spawn(wait_ready(d, Misreporting::wait_read, w.clock));
    w.advance(50ms);
    if (!c.ready_at_start) {
      EXPECT_FALSE(waiting.finished()) << "ended without readiness";
      watched.put();
      w.advance(5ms);
    }
    auto r = w.loop.outcome(std::move(waiting));
    ::close(watched.ends[0]);
    ASSERT_TRUE(r && *r);
    EXPECT_FALSE(**r) << (**r).message();
  }
}

}  // namespace
}  // namespace nolt::async
