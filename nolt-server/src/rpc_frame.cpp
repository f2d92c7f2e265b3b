#include "nolt-server/src/rpc_frame.h"

namespace nolt_server {

RpcTimer::RpcTimer(std::string_view method, RpcInstruments instruments)
    : method_(method), instruments_(std::move(instruments)), start_(instruments_.clock->now()) {}

RpcTimer::~RpcTimer() {
  auto elapsed = instruments_.clock->now() - start_;
  instruments_.registry->histogram(kRpcDurationMetric, {{"method", method_}})
      .record(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
}

}  // namespace nolt_server
