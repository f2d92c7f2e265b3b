// The watchdog notice call: one unary NotifyRunLifecycle call of nolt.WatchdogService on a
// connection the notifier owns. The answer's gRPC status decides: a non-OK status is the call's
// failure as the server sent it (or the transport's); an OK answer must carry exactly one
// message, decoded as Empty ("Missing response message." when there is none). A timeout bounds the
// whole call here (it ends with status 4) and travels to the server as its deadline.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "common/grpc/client.h"
#include "proto/nolt.pb.h"

namespace nolt_server::rpc {

boost::asio::awaitable<nolt::StatusResult<nolt::Empty>> call_notify_run_lifecycle(
    std::shared_ptr<nolt::grpc::ClientConnection> connection,
    nolt::NotifyRunLifecycleRequest request,
    std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

}  // namespace nolt_server::rpc
