// The frame every unary nolt.Nolt method except PublishRichMutation runs in: an RpcTimer into
// `vadr2_rpc_duration_seconds{method=...}`, one unit of in-flight work in the activity tracker,
// the body inside an INFO logging span named after the method (target "nolt_server::query"),
// and, for the methods that change a run, a keepalive touch when the work answers a message.
// A method's name and keepalive rule come from the method table (`frame_of`); MethodFrames holds
// what one service's frames share.
//
// The timer and the work guard are locals of the frame, so a call that fails, succeeds or is
// dropped half-way (its coroutine destroyed or cancelled) records exactly one duration and
// gives its work unit back; only a completed success touches the keepalive. The streaming
// methods, PublishRichMutation and the local control service have no frame. TrashRuns and
// RestoreRun use the lifecycle mutation queue's variant, which starts the timer after the
// barrier (lifecycle_mutation.h, with RpcTimer as its timer).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/async/clock.h"
#include "common/async/span_executor.h"
#include "common/core/log_span.h"
#include "common/core/metrics.h"
#include "common/core/status.h"
#include "nolt-server/src/lifecycle/lifecycle.h"
#include "nolt-server/src/lifecycle/lifecycle_mutation.h"
#include "nolt-server/src/local/activity.h"

namespace google::protobuf {
class Message;
}

namespace nolt_server::rpc {

inline constexpr std::string_view kRpcDurationMetric = "vadr2_rpc_duration_seconds";

// Where durations go and how they are measured; tests give a private registry and a manual
// clock.
struct RpcInstruments {
  nolt::metrics::Registry* registry = &nolt::metrics::registry();
  std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock();
};

// Records the time since its construction, once, when destroyed.
class RpcTimer {
 public:
  explicit RpcTimer(std::string_view method) : RpcTimer(method, RpcInstruments{}) {}
  RpcTimer(std::string_view method, RpcInstruments instruments);
  RpcTimer(const RpcTimer&) = delete;
  RpcTimer& operator=(const RpcTimer&) = delete;
  ~RpcTimer();

 private:
  std::string_view method_;  // a name of the method table
  RpcInstruments instruments_;
  nolt::async::Clock::time_point start_;
};

struct FramedMethod {
  std::string_view name;  // the `method` label, the snake_case operation name
  bool touches_keepalive;
};

// The span a query method's body runs in; with `request`, the span records it in text form
// (formatted only when the span is enabled). Null when INFO is filtered out for the target.
nolt::log::SpanRef method_span(FramedMethod method);
nolt::log::SpanRef method_span(FramedMethod method, const google::protobuf::Message& request);

// Runs `work` (not started yet) inside the frame of `method` and `span` (method_span). `hold_id`
// is InitRun's `local_hold_id`, recorded with the keepalive touch; the other methods pass none.
// (No default for `instruments`: g++ 12 destroys a defaulted class-type coroutine argument
// twice.)
template <typename Answer>
boost::asio::awaitable<nolt::StatusResult<Answer>> method_frame(
    FramedMethod method, nolt::log::SpanRef span, local::ActivityTrackerRef tracker,
    std::optional<std::string> hold_id, boost::asio::awaitable<nolt::StatusResult<Answer>> work,
    RpcInstruments instruments) {
  nolt::StatusResult<Answer> answer;
  {
    RpcTimer timer(method.name, std::move(instruments));
    std::optional<local::WorkGuard> work_guard = tracker->begin_work();
    answer = co_await nolt::async::in_span(std::move(span), std::move(work));
  }
  if (method.touches_keepalive && answer) tracker->touch_with_hold_id(hold_id);
  co_return answer;
}

// The frame with the method's span, which records no request.
template <typename Answer>
boost::asio::awaitable<nolt::StatusResult<Answer>> method_frame(
    FramedMethod method, local::ActivityTrackerRef tracker, std::optional<std::string> hold_id,
    boost::asio::awaitable<nolt::StatusResult<Answer>> work, RpcInstruments instruments) {
  return method_frame<Answer>(method, method_span(method), std::move(tracker), std::move(hold_id),
                              std::move(work), std::move(instruments));
}

// What the frames of one service's calls share: where durations go, the activity tracker, and
// the lifecycle barrier TrashRuns and RestoreRun queue on.
class MethodFrames {
 public:
  MethodFrames(std::shared_ptr<lifecycle::LifecycleBarrier> barrier,
               local::ActivityTrackerRef tracker, RpcInstruments instruments)
      : barrier_(std::move(barrier)),
        tracker_(std::move(tracker)),
        instruments_(std::move(instruments)) {}

  // `work` (not started yet) inside the frame of `method`.
  template <typename Answer>
  boost::asio::awaitable<nolt::StatusResult<Answer>> framed(
      FramedMethod method, boost::asio::awaitable<nolt::StatusResult<Answer>> work,
      std::optional<std::string> hold_id = std::nullopt) const {
    return framed(method, method_span(method), std::move(work), std::move(hold_id));
  }
  // `span` is built before `work` takes the request (method_span(method, request)).
  template <typename Answer>
  boost::asio::awaitable<nolt::StatusResult<Answer>> framed(
      FramedMethod method, nolt::log::SpanRef span,
      boost::asio::awaitable<nolt::StatusResult<Answer>> work,
      std::optional<std::string> hold_id = std::nullopt) const {
    return method_frame<Answer>(method, std::move(span), tracker_, std::move(hold_id),
                                std::move(work), instruments_);
  }
  // TrashRuns and RestoreRun: the lifecycle mutation queue, waiting included, inside `span`.
  template <typename Answer>
  boost::asio::awaitable<nolt::StatusResult<Answer>> queued(
      FramedMethod method, nolt::log::SpanRef span,
      boost::asio::awaitable<nolt::StatusResult<Answer>> work) const {
    return nolt::async::in_span(std::move(span),
                                lifecycle::run_lifecycle_mutation<RpcTimer, Answer>(
                                    *barrier_, tracker_, method.name, std::move(work)));
  }

 private:
  std::shared_ptr<lifecycle::LifecycleBarrier> barrier_;
  local::ActivityTrackerRef tracker_;
  RpcInstruments instruments_;
};

}  // namespace nolt_server::rpc
