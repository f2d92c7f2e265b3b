/*
 * Wraps small coroutines in the RPC method frame and checks what the frame leaves behind: a
 * duration sample, the in-flight count, the keepalive, hold ids and the log span. The fixture's
 * tests share one io_context, metrics registry, manual clock and activity tracker. No real time
 * passes: the work sleeps on the manual clock, and the test polls until it sleeps, advances the
 * clock and polls again to finish it. Two tests leave that path, one cancelling a sleeping call
 * and one destroying a frame that never started. The last test uses the timer alone, without the
 * fixture.
 */
#include "nolt-server/src/rpc/rpc_frame.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/async/notify.h"
#include "common/core/log.h"
#include "nolt-server/src/rpc/method_table.h"
#include "proto/nolt.pb.h"

namespace nolt_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Answer = nolt::StatusResult<nolt::Empty>;
using S = rpc::NoltService;

class RpcFrameTest : public ::testing::Test {
 protected:
  // Work that takes `d` on the manual clock, then answers `answer`; it checks the in-flight
  // count while it runs.
  asio::awaitable<Answer> work(std::chrono::seconds d, Answer answer) {
    // Runs when the frame starts the work, not when work() is called, so a value of 1 shows that
    // the frame had counted the call before its body began.
    in_flight_seen = tracker->activity_snapshot().in_flight_work;
    co_await clock->sleep_for(d);
    co_return answer;
  }

  // Runs the frame on the io_context while the test moves the clock.
  Answer run_frame(rpc::FramedMethod method, std::optional<std::string> hold_id,
                   std::chrono::seconds d, Answer answer) {
    // Filled by the completion handler while drive() polls, so the frame must have finished by the
    // time it is read below.
    std::optional<Answer> result;
    auto frame = method_frame<nolt::Empty>(method, tracker, std::move(hold_id), work(d, answer), instruments);
    asio::co_spawn(io, std::move(frame), [&](std::exception_ptr, Answer a) { result = std::move(a); });
    drive(d);
    return *result;
  }
  // Runs until the work sleeps, then moves the clock past its sleep and runs to the end.
  void drive(std::chrono::seconds d) {
    // An io_context that ran out of work counts as stopped, and poll() would then return at once;
    // restart() clears that before each round.
    io.restart();
    io.poll();
    // The clock may move only once the work is asleep. Advanced earlier, it would pass before the
    // sleep was set, and the work would wait for a further advance.
    ASSERT_EQ(clock->sleepers(), 1u);
    clock->advance(d);
    io.restart();
    io.poll();
  }

  nolt::metrics::Histogram samples(std::string_view method) {
    return registry.histogram(rpc::kRpcDurationMetric, {{"method", method}});
  }

  asio::io_context io;
  nolt::metrics::Registry registry;
  // Declared before the instruments, whose initializer takes this pointer; the work and the timing
  // therefore follow the same clock.
  std::shared_ptr<nolt::async::ManualClock> clock = std::make_shared<nolt::async::ManualClock>();
  rpc::RpcInstruments instruments{&registry, clock};
  // The tracker's own time, separate from the manual clock. It stands still during a run unless
  // the test moves it, so two seconds of work add nothing to the idle time.
  local::MonotonicTime now{std::chrono::hours(3)};
  // The callback reads the current value of now whenever the tracker asks, so adding to now is
  // enough to age the keepalive.
  local::ActivityTrackerRef tracker = local::new_activity_tracker(true, [this] { return now; });
  uint32_t in_flight_seen = 0;
  const Answer ok = nolt::Empty();
  const Answer failed = std::unexpected(nolt::Status(nolt::StatusCode::not_found, "no such run"));
};

TEST_F(RpcFrameTest, TimesCountsAndTouches) {
  struct Case {
    rpc::FramedMethod method;
    std::optional<std::string> hold_id;
    bool succeeds;
    bool touches;  // the keepalive moves
  };
  const Case cases[] = {
      {rpc::frame_of<&S::list_projects>, std::nullopt, true, false},
      {rpc::frame_of<&S::list_projects>, std::nullopt, false, false},
      {rpc::frame_of<&S::rename_run>, std::nullopt, true, true},
      {rpc::frame_of<&S::rename_run>, std::nullopt, false, false},
      {rpc::frame_of<&S::query_chart>, std::nullopt, true, false},
      {rpc::frame_of<&S::init_run>, "hold-7", true, true},
      {rpc::frame_of<&S::init_run>, "hold-8", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method.name, c.succeeds));
    // Ages the keepalive before each case. Its idle time can then be 0 only if this case touched
    // it, not because an earlier one did.
    now += 1min;
    // Samples pile up over the cases: list_projects appears twice, so its second run goes from 1
    // to 2. Hence the check on the increase and not on a fixed count.
    uint64_t before = samples(c.method.name).count();
    Answer a = run_frame(c.method, c.hold_id, 2s, c.succeeds ? ok : failed);
    EXPECT_EQ(a.has_value(), c.succeeds) << "the answer passes through unchanged";
    if (!c.succeeds) {
      EXPECT_EQ(a.error(), failed.error());
    }
    EXPECT_EQ(samples(c.method.name).count(), before + 1);
    EXPECT_DOUBLE_EQ(samples(c.method.name).quantile(1), 2.0);
    EXPECT_EQ(in_flight_seen, 1u);
    local::ActivitySnapshot s = tracker->activity_snapshot();
    EXPECT_EQ(s.in_flight_work, 0u);
    EXPECT_EQ(s.keepalive_idle_ms == 0, c.touches);
  }
  EXPECT_EQ(tracker->activity_snapshot().hold_ids, std::vector<std::string>{"hold-7"})
      << "a failed InitRun records no hold id";
}

// What the body logs, before and after it waits, carries the method's span; only a span built
// with the request records it.
TEST_F(RpcFrameTest, TheBodyLogsInsideTheMethodSpan) {
  // A coroutine lambda finds its captures in the lambda object, not in its own frame. This named
  // local outlives the frames made from it; a temporary would leave them with a dangling this.
  auto logging_work = [this]() -> asio::awaitable<Answer> {
    NOLT_LOG(warn, "nolt_server::query", "before the wait");
    co_await clock->sleep_for(1s);
    NOLT_LOG(warn, "nolt_server::query", "after the wait");
    co_return ok;
  };
  nolt::ListTrashRequest request;
  request.set_project_id("p");
  request.add_run_ids("r1");
  struct Case {
    rpc::FramedMethod method;
    bool with_request;
    std::optional<std::string> recorded;
  };
  const Case cases[] = {
      {rpc::frame_of<&S::get_run>, false, std::nullopt},
      {rpc::frame_of<&S::list_trash>, true, R"(project_id: "p" run_ids: "r1")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method.name);
    // Made anew for each case, so the three events counted below belong to this case alone.
    nolt::log::ScopedCapture capture;
    auto frame = c.with_request
                     ? method_frame<nolt::Empty>(c.method, method_span(c.method, request), tracker,
                                                 std::nullopt, logging_work(), instruments)
                     : method_frame<nolt::Empty>(c.method, tracker, std::nullopt, logging_work(),
                                                 instruments);
    // The handler runs after the frame has completed, which makes its line the third event and
    // shows that the span was left.
    asio::co_spawn(io, std::move(frame), [](std::exception_ptr, Answer) {
      NOLT_LOG(warn, "nolt_server::query", "answered");
    });
    drive(1s);
    auto events = capture.events();
    ASSERT_EQ(events.size(), 3u);
    // The second event is logged after the sleep, so the span must be entered again when the
    // coroutine resumes, not just once at the start.
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(events[i].message);
      ASSERT_EQ(events[i].spans.size(), 1u);
      EXPECT_EQ(events[i].spans[0].name, c.method.name);
      EXPECT_EQ(events[i].spans[0].field("request"), c.recorded);
    }
    EXPECT_TRUE(events[2].spans.empty()) << "the caller logs outside the span";
  }
}

TEST_F(RpcFrameTest, CancelledCallRecordsItsDurationAndGivesBackItsWork) {
  asio::cancellation_signal cancel;
  bool ended = false;
  auto frame = method_frame<nolt::Empty>(rpc::frame_of<&S::query_chart>, tracker, std::nullopt,
                                         work(45s, ok), instruments);
  // The slot ties the signal to this one call. The handler also runs for a cancelled call, which
  // is how ended becomes true.
  asio::co_spawn(io, std::move(frame),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Answer) { ended = true; }));
  io.poll();
  ASSERT_EQ(clock->sleepers(), 1u);
  EXPECT_EQ(tracker->activity_snapshot().in_flight_work, 1u);
  // Two of the 45 seconds pass, so the sleep is not over and only the cancellation can end the
  // call. The sample must then be the 2 s that elapsed, not the 45 s planned.
  clock->advance(2s);  // the client goes away after 2 s
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(samples("query_chart").count(), 1u);
  EXPECT_DOUBLE_EQ(samples("query_chart").quantile(1), 2.0);
  EXPECT_EQ(tracker->activity_snapshot().in_flight_work, 0u);
}

TEST_F(RpcFrameTest, DroppedBeforeItStartsRecordsNothing) {
  {
    // An asio awaitable starts suspended, so nothing in the frame's body has run when the closing
    // brace destroys it. Counting or timing must therefore begin inside the body.
    auto frame = method_frame<nolt::Empty>(rpc::frame_of<&S::get_run>, tracker, std::nullopt,
                                           work(1s, ok), instruments);
  }
  EXPECT_EQ(samples("get_run").count(), 0u) << "an operation that never ran was never a call";
  EXPECT_EQ(tracker->activity_snapshot().in_flight_work, 0u);
}

TEST(RpcTimer, RecordsSecondsUnderTheMethodLabel) {
  nolt::metrics::Registry registry;
  auto clock = std::make_shared<nolt::async::ManualClock>();
  {
    // The timer records when it is destroyed at the end of the block, so the advance of 1500 ms
    // has to happen inside it; the sample is 1.5 because the unit is seconds.
    rpc::RpcTimer timer("list_runs", rpc::RpcInstruments{&registry, clock});
    clock->advance(1500ms);
  }
  auto h = registry.histogram(rpc::kRpcDurationMetric, {{"method", "list_runs"}});
  EXPECT_EQ(h.count(), 1u);
  EXPECT_DOUBLE_EQ(h.sum(), 1.5);
  // Checks the rendered text too, where the metric name and the label are spelled out as a scraper
  // would read them.
  EXPECT_NE(registry.render().find("vadr2_rpc_duration_seconds_count{method=\"list_runs\"} 1"),
            std::string::npos)
      << registry.render();
}

}  // namespace
}  // namespace nolt_server
