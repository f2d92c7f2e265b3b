#include "nolt-server/src/rpc/native_grpc.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/core/log.h"
#include "common/core/os_error.h"
#include "common/grpc/server.h"
#include "nolt-server/src/http_transport/transport.h"

namespace nolt_server::rpc {
namespace {

namespace asio = boost::asio;
namespace grpc = nolt::grpc;
constexpr const char* kNativeGrpcTarget = "nolt_server::http_transport";

// Bound the way the gRPC server library binds: address reuse on, the system's backlog. A failure
// is the library's transport error with the system's as its cause.
nolt::Result<asio::ip::tcp::acceptor> bind_hosted(const asio::any_io_executor& ex,
                                                  const startup::SocketAddress& address) {
  asio::ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(address.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(nolt::os_error(ec.value()).context("transport error"));
  return acceptor;
}

asio::awaitable<nolt::Result<void>> serve_hosted(HostedGrpcSetup setup,
                                                 std::shared_ptr<NoltService> service,
                                                 asio::any_io_executor ex) {
  NOLT_LOG(info, kNativeGrpcTarget, "hosted native gRPC server starting",
           {"address", startup::format_socket_address(setup.listen_addr)});
  grpc::ServerOptions options;
  options.web = grpc::WebLayer{http_transport::origin_predicate(setup.origin_policy)};
  auto router = std::make_shared<grpc::Router>();
  add_nolt_service(*router, NoltServiceEndpoint{std::move(service)});
  grpc::Server server(std::move(router), std::move(options));
  auto acceptor = NOLT_CO_TRY(bind_hosted(ex, setup.listen_addr));
  co_return co_await server.serve(acceptor);
}

asio::awaitable<nolt::Result<void>> serve_local(LocalGrpcSetup setup,
                                                std::shared_ptr<NoltService> service,
                                                asio::any_io_executor ex) {
  NOLT_LOG(info, kNativeGrpcTarget, "local native gRPC server starting",
           {"socket", setup.socket_path});
  // The guard inside removes the socket file when this operation ends.
  auto listener = NOLT_CO_TRY(http_transport::bind_private_unix_socket(ex, setup.socket_path));
  auto router = std::make_shared<grpc::Router>();
  add_nolt_service(*router, NoltServiceEndpoint{std::move(service)},
                   local::require_server_bearer(setup.server_bearer));
  local::add_local_runtime_control_service(*router, setup.local_control, setup.lifecycle_bearer);
  grpc::Server server(std::move(router), grpc::ServerOptions{});
  co_return co_await server.serve(listener.acceptor);
}

}  // namespace

asio::awaitable<nolt::Result<void>> serve_native_grpc(NativeGrpcSetup setup,
                                                      std::shared_ptr<NoltService> service,
                                                      asio::any_io_executor io) {
  if (auto* hosted = std::get_if<HostedGrpcSetup>(&setup)) {
    co_return co_await serve_hosted(std::move(*hosted), std::move(service), std::move(io));
  }
  co_return co_await serve_local(std::get<LocalGrpcSetup>(std::move(setup)), std::move(service),
                                 std::move(io));
}

asio::awaitable<nolt::Result<void>> serve_native_grpc(NativeGrpcSetup setup,
                                                      std::shared_ptr<NoltService> service) {
  asio::any_io_executor io = co_await asio::this_coro::executor;
  co_return co_await serve_native_grpc(std::move(setup), std::move(service), std::move(io));
}

}  // namespace nolt_server::rpc
