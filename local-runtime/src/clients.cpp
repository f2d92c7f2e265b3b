#include "local-runtime/src/clients.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local-runtime/src/secrets.h"

namespace nolt_local {
namespace {

namespace asio = boost::asio;
using nolt::Result;

template <typename Resp, typename Req = nolt::local::v1::Empty>
asio::awaitable<Result<Resp>> native_call(std::string socket_path, std::string bearer,
                                          std::string_view method) {
  auto executor = co_await asio::this_coro::executor;
  NOLT_CO_LET(conn, connect_native_grpc_channel(executor, std::move(socket_path)));
  auto metadata = NOLT_CO_TRY(bearer_metadata(bearer));
  if (!conn->is_open()) {
    co_return std::unexpected(status_error(
        nolt::Status(nolt::StatusCode::unknown, "Service was not ready: the connection closed")));
  }
  nolt::grpc::CallOptions options{.path = std::string(method), .metadata = std::move(metadata)};
  Req request;
  auto answer = co_await conn->template unary<Resp>(std::move(options), request);
  if (!answer) co_return std::unexpected(status_error(answer.error()));
  co_return std::move(*answer);
}

// The call races a timer; when the timer wins the call is cancelled, whatever it then answers
// is dropped, and its connection goes with it.
template <typename T>
asio::awaitable<Result<T>> within_limit(std::chrono::nanoseconds limit,
                                        asio::awaitable<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) {
    co_return nolt::fail("server lifecycle request timed out", nolt::ErrorKind::timeout);
  }
  co_return std::move(std::get<0>(first));
}

}  // namespace

nolt::Error status_error(const nolt::Status& status) {
  return nolt::Error(status.message, nolt::ErrorKind::server, std::to_string(status.code_number()));
}

asio::awaitable<Result<std::shared_ptr<nolt::grpc::ClientConnection>>> connect_native_grpc_channel(
    asio::any_io_executor executor, std::string socket_path) {
  nolt::grpc::UnixEndpoint endpoint{std::move(socket_path), "[::]:50051"};
  auto conn = co_await nolt::grpc::ClientConnection::connect(executor, std::move(endpoint));
  if (!conn) {
    co_return std::unexpected(
        std::move(conn).error().context("connect to local native gRPC socket"));
  }
  co_return std::move(*conn);
}

asio::awaitable<Result<nolt::local::v1::GetActivityResponse>> call_get_activity(
    std::string socket_path, std::string lifecycle_bearer, std::chrono::nanoseconds limit) {
  co_return co_await within_limit(
      limit, native_call<nolt::local::v1::GetActivityResponse>(
                 std::move(socket_path), std::move(lifecycle_bearer), kGetActivityPath));
}

asio::awaitable<Result<void>> call_shutdown_local(std::string socket_path,
                                                  std::string lifecycle_bearer,
                                                  std::chrono::nanoseconds limit) {
  NOLT_CO_CHECK(within_limit(
      limit, native_call<nolt::local::v1::Empty>(std::move(socket_path),
                                                 std::move(lifecycle_bearer), kShutdownLocalPath)));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> call_list_projects(std::string socket_path, std::string server_bearer,
                                                 std::chrono::nanoseconds limit) {
  NOLT_CO_CHECK(within_limit(
      limit, native_call<nolt::ListProjectsResponse, nolt::ListProjectsRequest>(
                 std::move(socket_path), std::move(server_bearer), kListProjectsPath)));
  co_return Result<void>{};
}

}  // namespace nolt_local
