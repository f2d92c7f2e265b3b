// The nolt.local.v1.LocalRuntimeControl service: its two unary operations, implemented by the
// local control service, the endpoint, and the routing by exact path. It is registered in local
// mode only, behind the lifecycle bearer check.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/grpc/call.h"
#include "common/grpc/router.h"
#include "nolt-server/src/rpc/service_types.h"
#include "proto/nolt_local_v1.pb.h"

namespace nolt_server {

class LocalRuntimeControlService {
 public:
  virtual ~LocalRuntimeControlService() = default;
  virtual Reply<nolt::local::v1::Empty> shutdown_local(Request<nolt::local::v1::Empty> request) = 0;
  virtual Reply<nolt::local::v1::GetActivityResponse> get_activity(
      Request<nolt::local::v1::Empty> request) = 0;
};

// No receive limit of its own (the call handlers apply 4194304), no compression, no send limit.
struct LocalRuntimeControlEndpoint {
  std::shared_ptr<LocalRuntimeControlService> implementation;
};

inline constexpr std::string_view kLocalRuntimeControlService = "nolt.local.v1.LocalRuntimeControl";

boost::asio::awaitable<void> route_local_runtime_control_request(
    LocalRuntimeControlEndpoint endpoint, std::shared_ptr<nolt::grpc::GrpcCall> call);

// Registers the service under "/nolt.local.v1.LocalRuntimeControl/" behind `check` (the
// lifecycle bearer check, which also guards paths that name no method).
nolt::grpc::Router& add_local_runtime_control_service(nolt::grpc::Router& router,
                                                      LocalRuntimeControlEndpoint endpoint,
                                                      std::optional<nolt::grpc::Interceptor> check);

}  // namespace nolt_server
