#include "nolt-server/src/rpc/local_control_service.h"

#include "nolt-server/src/rpc/method_table.h"

namespace nolt_server {

namespace asio = boost::asio;
namespace grpc = nolt::grpc;

namespace {

using S = LocalRuntimeControlService;
using nolt::local::v1::Empty;
using nolt::local::v1::GetActivityResponse;

constexpr MethodRow<S> kMethods[] = {
    {"/nolt.local.v1.LocalRuntimeControl/ShutdownLocal",
     &unary_method<S, Empty, Empty, &S::shutdown_local>},
    {"/nolt.local.v1.LocalRuntimeControl/GetActivity",
     &unary_method<S, Empty, GetActivityResponse, &S::get_activity>},
};

}  // namespace

asio::awaitable<void> route_local_runtime_control_request(LocalRuntimeControlEndpoint endpoint,
                                                          std::shared_ptr<grpc::GrpcCall> call) {
  co_await dispatch_by_path<S>(kMethods, std::move(endpoint.implementation), std::move(call),
                               grpc::CallSettings{});
}

grpc::Router& add_local_runtime_control_service(grpc::Router& router,
                                                LocalRuntimeControlEndpoint endpoint,
                                                std::optional<grpc::Interceptor> check) {
  auto handler = [endpoint](std::shared_ptr<grpc::GrpcCall> call) {
    return route_local_runtime_control_request(endpoint, std::move(call));
  };
  return add_checked_service(router, kLocalRuntimeControlService, std::move(handler),
                             std::move(check));
}

}  // namespace nolt_server
