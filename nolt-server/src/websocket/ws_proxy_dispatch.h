// The 13 methods of nolt.Nolt that the dashboard reaches over the websocket channel, matched by
// exact path, and the step from a request frame's body to its answer frame: decode the request
// (our reader's rules), call the service's operation with no metadata and no deadline, frame its
// answer or status. Other paths, InitRun and ingest included, answer status 12
// "not proxied over ws: {path}"; an undecodable body answers status 3 "request decode: {}".
//
// The service is anything with the operations named as in the method table, each taking a
// request that carries `message` and completing with a StatusResult of an answer that carries
// `message` (ServiceState in the server).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "common/protobuf/reader.h"
#include "nolt-server/src/websocket/ws_proxy.h"
#include "nolt-server/src/websocket/ws_proxy_frame.h"
#include "proto/nolt.pb.h"

namespace nolt_server::websocket {

inline nolt::Status request_decode_status(const nolt::DecodeError& error) {
  return nolt::Status(nolt::StatusCode::invalid_argument,
                      fmt::format("request decode: {}", error.to_string()));
}

namespace ws_dispatch_detail {

template <typename S, typename P, typename R>
P param_of(R (S::*)(P));

template <typename Service, auto Op, typename Message>
boost::asio::awaitable<std::string> proxy(std::shared_ptr<Service> service, std::uint32_t id,
                                          std::string_view body) {
  auto decoded = nolt::decode_message<Message>(body);
  if (!decoded) co_return ws_frame(id, request_decode_status(decoded.error()));
  decltype(param_of(Op)) request{};
  request.message = std::move(*decoded);
  auto answer = co_await ((*service).*Op)(std::move(request));
  if (!answer) co_return ws_frame(id, answer.error());
  co_return ws_frame(id, answer->message);
}

template <typename Service>
struct Method {
  std::string_view path;
  boost::asio::awaitable<std::string> (*call)(std::shared_ptr<Service>, std::uint32_t,
                                              std::string_view);
};

template <typename Service>
constexpr std::array<Method<Service>, 13> methods() {
  using S = Service;
  return {{
      {"/nolt.Nolt/GetRun", &proxy<S, &S::get_run, nolt::GetRunRequest>},
      {"/nolt.Nolt/ListRuns", &proxy<S, &S::list_runs, nolt::ListRunsRequest>},
      {"/nolt.Nolt/RenameRun", &proxy<S, &S::rename_run, nolt::RenameRunRequest>},
      {"/nolt.Nolt/TrashRuns", &proxy<S, &S::trash_runs, nolt::TrashRunsRequest>},
      {"/nolt.Nolt/ListTrash", &proxy<S, &S::list_trash, nolt::ListTrashRequest>},
      {"/nolt.Nolt/RestoreRun", &proxy<S, &S::restore_run, nolt::RestoreRunRequest>},
      {"/nolt.Nolt/QueryChart", &proxy<S, &S::query_chart, nolt::ChartRequest>},
      {"/nolt.Nolt/ListMetrics", &proxy<S, &S::list_metrics, nolt::ListMetricsRequest>},
      {"/nolt.Nolt/ListProjects", &proxy<S, &S::list_projects, nolt::ListProjectsRequest>},
      {"/nolt.Nolt/QueryCdnKeys", &proxy<S, &S::query_cdn_keys, nolt::QueryCdnKeysRequest>},
      {"/nolt.Nolt/PollVersions", &proxy<S, &S::poll_versions, nolt::PollVersionsRequest>},
      {"/nolt.Nolt/QueryTextWindow",
       &proxy<S, &S::query_text_window, nolt::QueryTextWindowRequest>},
      {"/nolt.Nolt/ListRunSetMetrics",
       &proxy<S, &S::list_run_set_metrics, nolt::ListRunSetMetricsRequest>},
  }};
}

template <typename Service>
boost::asio::awaitable<std::string> ws_dispatch(std::shared_ptr<Service> service, std::uint32_t id,
                                                std::string_view path, std::string_view body) {
  static constexpr auto kMethods = methods<Service>();
  for (const auto& method : kMethods) {
    if (method.path == path) co_return co_await method.call(std::move(service), id, body);
  }
  co_return ws_frame(id, nolt::Status(nolt::StatusCode::unimplemented,
                                      fmt::format("not proxied over ws: {}", path)));
}

}  // namespace ws_dispatch_detail

// ws_dispatch over `service`, as the session's WsDispatch. The path and body must outlive the
// returned computation (the session keeps the received message until its task ends).
template <typename Service>
WsDispatch make_ws_dispatch(std::shared_ptr<Service> service) {
  return [service = std::move(service)](std::uint32_t id, std::string_view path,
                                        std::string_view body) {
    return ws_dispatch_detail::ws_dispatch(service, id, path, body);
  };
}

}  // namespace nolt_server::websocket
