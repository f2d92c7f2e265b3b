#include "nolt-server/src/rpc/nolt_service.h"

#include <array>

#include "common/grpc/handlers.h"
#include "nolt-server/src/rpc/method_table.h"

namespace nolt_server::rpc {

namespace asio = boost::asio;
namespace grpc = nolt::grpc;

namespace {

// The call handler of the method's kind, bound to its messages and operation. (The operation is
// bound to a named closure before the co_await: gcc 12 destroys a closure temporary of a co_await
// expression twice.)
template <typename Method>
asio::awaitable<void> serve_method(std::shared_ptr<NoltService> impl,
                                   std::shared_ptr<grpc::GrpcCall> call,
                                   grpc::CallSettings settings) {
  using Req = typename Method::Shape::Request;
  using Resp = typename Method::Shape::Answer;
  auto op = [impl](auto request) { return ((*impl).*Method::operation)(std::move(request)); };
  if constexpr (Method::Shape::kind == CallKind::unary) {
    co_await grpc::serve_unary<Req, Resp>(std::move(call), settings, std::move(op));
  } else if constexpr (Method::Shape::kind == CallKind::client_streaming) {
    co_await grpc::serve_client_streaming<Req, Resp>(std::move(call), settings, std::move(op));
  } else {
    co_await grpc::serve_bidi_streaming<Req, Resp>(std::move(call), settings, std::move(op));
  }
}

struct Route {
  std::string_view path;
  asio::awaitable<void> (*serve)(std::shared_ptr<NoltService>, std::shared_ptr<grpc::GrpcCall>,
                                 grpc::CallSettings);
};

constexpr auto kRoutes = derive_from_methods([](const auto& method) {
  return Route{method.path, &serve_method<std::remove_cvref_t<decltype(method)>>};
});

}  // namespace

asio::awaitable<void> route_nolt_request(NoltServiceEndpoint endpoint,
                                         std::shared_ptr<grpc::GrpcCall> call) {
  grpc::CallSettings settings{endpoint.receive_limit};
  std::string_view path = call->path();
  for (const Route& route : kRoutes) {
    if (route.path == path) {
      co_await route.serve(std::move(endpoint.implementation), std::move(call), settings);
      co_return;
    }
  }
  co_await grpc::reply_unimplemented(*call);
}

grpc::Router& add_nolt_service(grpc::Router& router, NoltServiceEndpoint endpoint,
                               std::optional<grpc::Interceptor> check) {
  auto handler = [endpoint](std::shared_ptr<grpc::GrpcCall> call) {
    return route_nolt_request(endpoint, std::move(call));
  };
  if (!check) return router.add_service(kNoltService, std::move(handler));
  return router.add_service(kNoltService, grpc::intercepted(std::move(*check), std::move(handler)));
}

}  // namespace nolt_server::rpc
