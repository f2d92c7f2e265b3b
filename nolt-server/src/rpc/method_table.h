// Method tables: each row pairs an exact method path with the call handler of the method's kind,
// bound to its request and answer messages and to an operation of the service interface. A call
// whose path equals no row's is answered with status 12 and its body is never read.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/grpc/call.h"
#include "common/grpc/handlers.h"
#include "common/grpc/router.h"

namespace nolt_server::rpc {

template <typename Service>
struct MethodRow {
  std::string_view path;
  boost::asio::awaitable<void> (*serve)(std::shared_ptr<Service>,
                                        std::shared_ptr<nolt::grpc::GrpcCall>,
                                        nolt::grpc::CallSettings);
};

// (Operations are bound to named closures before the co_await: gcc 12 destroys a closure
// temporary of a co_await expression twice.)
template <typename Service, typename Req, typename Resp, auto Op>
boost::asio::awaitable<void> unary_method(std::shared_ptr<Service> impl,
                                          std::shared_ptr<nolt::grpc::GrpcCall> call,
                                          nolt::grpc::CallSettings settings) {
  auto op = [impl](nolt::grpc::Request<Req> r) { return ((*impl).*Op)(std::move(r)); };
  co_await nolt::grpc::serve_unary<Req, Resp>(std::move(call), settings, std::move(op));
}

template <typename Service, typename Req, typename Resp, auto Op>
boost::asio::awaitable<void> client_streaming_method(std::shared_ptr<Service> impl,
                                                     std::shared_ptr<nolt::grpc::GrpcCall> call,
                                                     nolt::grpc::CallSettings settings) {
  auto op = [impl](nolt::grpc::StreamingRequest<Req> r) { return ((*impl).*Op)(std::move(r)); };
  co_await nolt::grpc::serve_client_streaming<Req, Resp>(std::move(call), settings, std::move(op));
}

template <typename Service, typename Req, typename Resp, auto Op>
boost::asio::awaitable<void> bidi_method(std::shared_ptr<Service> impl,
                                         std::shared_ptr<nolt::grpc::GrpcCall> call,
                                         nolt::grpc::CallSettings settings) {
  auto op = [impl](nolt::grpc::StreamingRequest<Req> r) { return ((*impl).*Op)(std::move(r)); };
  co_await nolt::grpc::serve_bidi_streaming<Req, Resp>(std::move(call), settings, std::move(op));
}

template <typename Service>
boost::asio::awaitable<void> dispatch_by_path(std::span<const MethodRow<Service>> table,
                                              std::shared_ptr<Service> impl,
                                              std::shared_ptr<nolt::grpc::GrpcCall> call,
                                              nolt::grpc::CallSettings settings) {
  std::string_view path = call->path();
  for (const MethodRow<Service>& row : table) {
    if (row.path == path) {
      co_await row.serve(std::move(impl), std::move(call), settings);
      co_return;
    }
  }
  co_await nolt::grpc::reply_unimplemented(*call);
}

}  // namespace nolt_server::rpc
