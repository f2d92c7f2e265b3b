/*
 * Checks which traces run_lifecycle_mutation leaves when its work answers, fails, throws, never
 * starts or loses its caller. A Fixture supplies a test-driven loop, a manual clock, a barrier and
 * a tracker; call() spawns a mutation on the loop, and the test then advances time, aborts the
 * call or releases the work, and reads the timer log, histogram and tracker. A settle() lets
 * spawned tasks get as far as they can, so checks on a waiting call come after it. The timer log
 * is reached through one global pointer, so only one Fixture may be alive at a time.
 */
#include "nolt-server/src/lifecycle/lifecycle_mutation.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "common/async/notify.h"
#include "common/async/tests/test_loop.h"
#include "proto/nolt.pb.h"

namespace nolt_server {

namespace asio = boost::asio;
namespace {

using namespace std::chrono_literals;
using nolt::testing::TestLoop;
using Answer = nolt::TrashRunsResponse;
using Outcome = nolt::StatusResult<Answer>;

// Records the method names its timers were started and ended with.
struct TimerLog {
  std::vector<std::string> started;
  std::vector<std::string> ended;
};
// The code under test builds a FakeTimer from a method name alone, so the log has to reach it
// through a global, which is null outside a Fixture.
TimerLog* timer_log = nullptr;

struct FakeTimer {
  explicit FakeTimer(std::string_view method) : method(method) {
    timer_log->started.emplace_back(method);
  }
  ~FakeTimer() { timer_log->ended.emplace_back(method); }
  std::string method;
};

struct Fixture {
  Fixture() { timer_log = &timers; }
  // This body runs before the members are destroyed, so work that has started must end first: a
  // FakeTimer destroyed with the loop would write through null.
  ~Fixture() { timer_log = nullptr; }

  TestLoop loop;
  nolt::async::ManualClock clock;
  nolt::metrics::Registry metrics;
  // The aliasing pointer has no owner: the barrier reads this clock and never frees it.
  lifecycle::LifecycleBarrier barrier{
      std::shared_ptr<const nolt::async::Clock>(std::shared_ptr<void>(), &clock), metrics};
  std::chrono::steady_clock::time_point now{};
  // Idle time is read from `now`, not from `clock`, so a test can age the keepalive without
  // expiring a barrier wait.
  local::ActivityTrackerRef tracker = local::new_activity_tracker(true, [this] { return now; });
  TimerLog timers;
  nolt::async::Notify release;  // what a held work waits for
  bool work_started = false;
  bool work_ended = false;

  // The work: optionally waits for `release`, then answers, fails with a status, or throws.
  asio::awaitable<Outcome> work(std::string kind) {
    // An awaitable's body does not start until it is awaited, so this stays false when the
    // mutation drops the work unrun.
    work_started = true;
    if (kind == "held") co_await release.wait();
    work_ended = true;
    if (kind == "status")
      co_return std::unexpected(nolt::Status(nolt::StatusCode::invalid_argument, "bad run_ids"));
    if (kind == "throw") throw std::runtime_error("boom");
    Answer answer;
    answer.add_results();
    co_return answer;
  }

  nolt::async::JoinHandle<Outcome> call(std::string kind) {
    return loop.spawn(run_lifecycle_mutation<FakeTimer, Answer>(barrier, tracker, "trash_runs",
                                                                work(std::move(kind))));
  }

  std::uint64_t keepalive_idle_ms() const { return tracker->activity_snapshot().keepalive_idle_ms; }
  std::uint32_t in_flight() const { return tracker->activity_snapshot().in_flight_work; }
  std::uint64_t barrier_samples() {
    return metrics.histogram("vadr2_lifecycle_barrier_wait_seconds", {{"mode", "mutation"}})
        .count();
  }
};

TEST(LifecycleMutation, OutcomesOfTheWork) {
  struct Case {
    std::string kind;
    std::optional<nolt::Status> status;  // nothing: the answer
    bool keepalive_touched;
  };
  const Case cases[] = {
      {"answer", std::nullopt, true},
      {"status", nolt::Status(nolt::StatusCode::invalid_argument, "bad run_ids"), false},
      {"throw", nolt::Status(nolt::StatusCode::internal, "trash_runs task failed: panicked: boom"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Fixture f;
    f.now += 5s;  // the keepalive was last touched 5 s ago
    // A cancelled task shows in `*r` and the StatusResult is `**r`, so a throw has to arrive as an
    // internal status and not as a failed task.
    auto r = f.loop.outcome(f.call(c.kind));
    ASSERT_TRUE(r && *r);
    if (c.status) {
      ASSERT_FALSE(**r);
      EXPECT_EQ((**r).error(), *c.status);
    } else {
      ASSERT_TRUE(**r);
      EXPECT_EQ((**r)->results_size(), 1);
    }
    EXPECT_EQ(f.keepalive_idle_ms(), c.keepalive_touched ? 0u : 5000u);
    EXPECT_EQ(f.timers.ended, std::vector<std::string>{"trash_runs"});
    EXPECT_EQ(f.barrier_samples(), 1u);
    EXPECT_EQ(f.in_flight(), 0u);
  }
}

TEST(LifecycleMutation, BarrierTimeOutRunsNothing) {
  Fixture f;
  auto listing = f.loop.run(f.barrier.enter_snapshot_barrier());
  auto call = f.call("answer");
  f.loop.settle();
  EXPECT_EQ(f.in_flight(), 1u) << "waiting for the barrier counts as work";
  f.clock.advance(10s);
  auto r = f.loop.outcome(std::move(call));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((**r).error(),
            nolt::Status(nolt::StatusCode::unavailable, "lifecycle mutation queue timed out"));
  EXPECT_FALSE(f.work_started);
  EXPECT_TRUE(f.timers.started.empty());
  EXPECT_EQ(f.in_flight(), 0u);
  EXPECT_EQ(f.barrier_samples(), 1u);
}

TEST(LifecycleMutation, WorkOutlivesTheCaller) {
  Fixture f;
  f.now += 5s;
  auto call = f.call("held");
  f.loop.settle();
  ASSERT_TRUE(f.work_started);
  call.abort();  // the client goes away
  f.loop.settle();
  EXPECT_FALSE(f.work_ended);
  EXPECT_EQ(f.in_flight(), 1u) << "the task keeps the in-flight count";
  auto listing = f.loop.spawn(f.barrier.enter_snapshot_barrier());
  f.loop.settle();
  EXPECT_FALSE(listing.finished()) << "the task keeps the barrier shared";

  f.release.notify_one();
  f.loop.settle();
  EXPECT_TRUE(f.work_ended);
  EXPECT_EQ(f.in_flight(), 0u);
  EXPECT_EQ(f.timers.ended, std::vector<std::string>{"trash_runs"});
  EXPECT_EQ(f.keepalive_idle_ms(), 5000u) << "a discarded answer touches no keepalive";
  EXPECT_TRUE(listing.finished());
}

TEST(LifecycleMutation, CallerLeavingTheBarrierQueueRunsNothing) {
  Fixture f;
  auto listing = f.loop.run(f.barrier.enter_snapshot_barrier());
  auto call = f.call("answer");
  f.loop.settle();
  call.abort();
  f.loop.settle();
  EXPECT_EQ(f.in_flight(), 0u);
  // Unlike a timed-out wait, an abandoned one leaves no sample.
  EXPECT_EQ(f.barrier_samples(), 0u);
  { auto done = std::move(listing); }
  // With the barrier free again, another pass shows that the aborted call left no waiter behind
  // that could start the work.
  f.loop.settle();
  EXPECT_FALSE(f.work_started);
}

}  // namespace
}  // namespace nolt_server
