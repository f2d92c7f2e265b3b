#include "nolt-server/src/rpc/rpc_frame.h"

#include <google/protobuf/message.h>

namespace nolt_server::rpc {
namespace {

constexpr std::string_view kRpcFrameTarget = "nolt_server::query";

}  // namespace

nolt::log::SpanRef method_span(FramedMethod method) {
  return NOLT_SPAN(info, kRpcFrameTarget, method.name);
}

nolt::log::SpanRef method_span(FramedMethod method, const google::protobuf::Message& request) {
  return NOLT_SPAN(info, kRpcFrameTarget, method.name, {"request", request.ShortDebugString()});
}

RpcTimer::RpcTimer(std::string_view method, RpcInstruments instruments)
    : method_(method), instruments_(std::move(instruments)), start_(instruments_.clock->now()) {}

RpcTimer::~RpcTimer() {
  auto elapsed = instruments_.clock->now() - start_;
  instruments_.registry->histogram(kRpcDurationMetric, {{"method", method_}})
      .record(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
}

}  // namespace nolt_server::rpc
