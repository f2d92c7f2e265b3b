// The server's native gRPC listener, by mode:
//  - hosted: nolt.Nolt on a TCP address, HTTP/1.1 and HTTP/2 on the one port, gRPC-web and the
//    cross-origin layer for the origins the browser origin policy allows; no authentication;
//  - local: nolt.Nolt behind the server bearer check and nolt.local.v1.LocalRuntimeControl
//    behind the lifecycle bearer check, HTTP/2 only, on a private Unix socket.
// Every call is bounded by its "grpc-timeout"; no other limit, timeout or keep-alive is added.
//
// The operation normally never completes: it ends with the error of its listening socket (bind
// or a lasting accept failure), with no context of its own. Start-up drives it directly.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "nolt-server/src/http_transport/origin_policy.h"
#include "nolt-server/src/local/local_auth.h"
#include "nolt-server/src/local/local_control.h"
#include "nolt-server/src/rpc/nolt_service.h"
#include "nolt-server/src/startup/listener_settings.h"

namespace nolt_server::rpc {

struct HostedGrpcSetup {
  startup::SocketAddress listen_addr;  // LISTEN_ADDR
  http_transport::OriginPolicyRef origin_policy;
};

struct LocalGrpcSetup {
  std::string socket_path;  // LOCAL_GRPC_SOCKET
  // The tokens of the two bearer checks: server for nolt.Nolt, lifecycle for the control service.
  local::BearerToken server_bearer;
  local::BearerToken lifecycle_bearer;
  std::shared_ptr<const local::LocalControlService> local_control;
};

using NativeGrpcSetup = std::variant<HostedGrpcSetup, LocalGrpcSetup>;

// The listening socket, and with it every accepted connection, lives on `io` (the runtime's
// worker threads at start-up); the accept loop runs where the caller drives it.
boost::asio::awaitable<nolt::Result<void>> serve_native_grpc(NativeGrpcSetup setup,
                                                             std::shared_ptr<NoltService> service,
                                                             boost::asio::any_io_executor io);
// The same with everything on the caller's executor.
boost::asio::awaitable<nolt::Result<void>> serve_native_grpc(NativeGrpcSetup setup,
                                                             std::shared_ptr<NoltService> service);

}  // namespace nolt_server::rpc
