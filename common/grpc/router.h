// Router: hands each gRPC call to the service registered for its path prefix ("/" + service
// name + "/"); a path under no registered service gets the status-12 answer from the router
// itself. What a service does inside its prefix (method tables, bearer checks) is its handler's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "common/grpc/call.h"

namespace nolt::grpc {

using CallHandler = std::function<asio::awaitable<void>(std::shared_ptr<GrpcCall>)>;

// A request check in front of a service: nullopt lets the call through, a status refuses it.
using Interceptor = std::function<std::optional<Status>(const GrpcCall&)>;

class Router {
 public:
  Router& add_service(std::string_view service, CallHandler handler);
  asio::awaitable<void> dispatch(std::shared_ptr<GrpcCall> call) const;

 private:
  struct Route {
    std::string prefix;
    CallHandler handler;
  };
  std::vector<Route> routes_;
};

// `inner` behind `check`: a refused call is answered with the check's status, unread.
CallHandler intercepted(Interceptor check, CallHandler inner);

// HTTP 200 with "grpc-status" "12" and "content-type" "application/grpc", no message, no body.
asio::awaitable<void> reply_unimplemented(GrpcCall& call);

}  // namespace nolt::grpc
