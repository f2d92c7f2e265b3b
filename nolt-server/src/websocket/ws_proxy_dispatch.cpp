#include "nolt-server/src/websocket/ws_proxy_dispatch.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/core/status.h"
#include "common/protobuf/reader.h"
#include "nolt-server/src/rpc/method_table.h"
#include "nolt-server/src/websocket/ws_proxy_frame.h"

namespace nolt_server::websocket {
namespace {

namespace asio = boost::asio;
using rpc::NoltService;

template <typename Method>
asio::awaitable<std::string> proxy(std::shared_ptr<NoltService> service, std::uint32_t id,
                                   std::string_view body) {
  auto decoded = nolt::protobuf::decode_message<typename Method::Shape::Request>(body);
  if (!decoded) {
    co_return ws_frame(
        id, nolt::Status(nolt::StatusCode::invalid_argument,
                         fmt::format("request decode: {}", decoded.error().to_string())));
  }
  rpc::Request<typename Method::Shape::Request> request{};
  request.message = std::move(*decoded);
  auto answer = co_await ((*service).*Method::operation)(std::move(request));
  if (!answer) co_return ws_frame(id, answer.error());
  co_return ws_frame(id, answer->message);
}

struct WsMethod {
  std::string_view path;
  // Null for a method the dashboard does not reach.
  asio::awaitable<std::string> (*call)(std::shared_ptr<NoltService>, std::uint32_t,
                                       std::string_view);
};

// Only unary methods are proxied, so only they instantiate `proxy`.
template <typename Method>
constexpr WsMethod ws_method(const Method& method) {
  if constexpr (Method::Shape::kind == rpc::CallKind::unary) {
    if (method.over_websocket()) return {method.path, &proxy<Method>};
  }
  return {method.path, nullptr};
}

constexpr auto kWsMethods =
    rpc::derive_from_methods([](const auto& method) { return ws_method(method); });

// A streaming method marked as reached over the websocket would get no call above.
static_assert(std::ranges::all_of(rpc::derive_from_methods([](const auto& method) {
                                    return !method.over_websocket() ||
                                           std::remove_cvref_t<decltype(method)>::Shape::kind ==
                                               rpc::CallKind::unary;
                                  }),
                                  std::identity{}));

asio::awaitable<std::string> ws_dispatch(std::shared_ptr<NoltService> service, std::uint32_t id,
                                         std::string_view path, std::string_view body) {
  for (const WsMethod& method : kWsMethods) {
    if (method.path == path && method.call)
      co_return co_await method.call(std::move(service), id, body);
  }
  co_return ws_frame(id, nolt::Status(nolt::StatusCode::unimplemented,
                                      fmt::format("not proxied over ws: {}", path)));
}

}  // namespace

WsDispatch make_ws_dispatch(std::shared_ptr<NoltService> service) {
  return [service = std::move(service)](std::uint32_t id, std::string_view path,
                                        std::string_view body) {
    return ws_dispatch(service, id, path, body);
  };
}

}  // namespace nolt_server::websocket
