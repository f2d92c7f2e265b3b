// The five HTTP routers of the two modes and the handler interfaces of the subsystems whose
// routes they mount.
//
//   "metrics"          hosted  GET /metrics
//   "local dashboard"  local   GET /trash/_nolt-grpc-ws-local-v1 (websocket), GET / and /{*path}
//   "local CDN"        local   GET /cdn/{key}
//   "local CDN upload" local   POST /cdn/upload behind the server bearer
//   "hosted CDN"       hosted  POST /cdn/upload, GET /cdn/{key}, GET /grpc-ws, GET /alerts
//
// A handler of a later subsystem that is not given (null) leaves its route answering 404, as a
// path without a route would, inside the same layers. The websocket routes run ws_upgrade: its
// refusal is answered like any other, its acceptance takes the connection over after the 101.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/core/metrics.h"
#include "nolt-server/src/http_transport/layers.h"
#include "nolt-server/src/http_transport/origin_policy.h"
#include "nolt-server/src/http_transport/router.h"
#include "nolt-server/src/local/activity.h"
#include "nolt-server/src/local/local_auth.h"
#include "nolt-server/src/websocket/ws_proxy.h"

namespace nolt_server::http_transport {

inline constexpr std::string_view kLocalWebsocketPath = "/trash/_nolt-grpc-ws-local-v1";
inline constexpr std::string_view kHostedWebsocketPath = "/grpc-ws";

// The media handlers, implemented by the media object store.
class CdnHandlers {
 public:
  virtual ~CdnHandlers() = default;
  // POST /cdn/upload with its body open (one announced over the 256 MiB limit was refused):
  // the handler reads it as it arrives.
  virtual asio::awaitable<Response> upload_cdn_object(Request& request) = 0;
  // GET /cdn/{key}: "public, max-age=31536000, immutable" (hosted) or "private, no-store".
  virtual asio::awaitable<Response> serve_cdn_public(Request& request, std::string_view key) = 0;
  virtual asio::awaitable<Response> serve_cdn_private(Request& request, std::string_view key) = 0;
};

// The media store value the media routes are given: its handlers and the server's tracker.
struct CdnStore {
  std::shared_ptr<CdnHandlers> handlers;
  local::ActivityTrackerRef activity;
};

Response serve_metrics(const nolt::metrics::Registry& registry);

RouterRef metrics_router(const nolt::metrics::Registry& registry);
RouterRef local_cdn_router(CdnStore store, OriginPolicyRef policy,
                           const startup::SocketAddress& cdn_address);
// `alerts` is the alert proxy's own router (GET /alerts with its cross-origin layer), merged
// unchanged; an empty router when there is none.
RouterRef hosted_cdn_router(CdnStore store, std::shared_ptr<const websocket::WsProxyState> ws,
                            Router alerts);
RouterRef upload_router(CdnStore store, local::BearerToken server_bearer);
RouterRef dashboard_router(std::shared_ptr<const websocket::WsProxyState> ws,
                           const startup::SocketAddress& dashboard_address,
                           const startup::SocketAddress& cdn_address,
                           local::ActivityTrackerRef tracker);

}  // namespace nolt_server::http_transport
