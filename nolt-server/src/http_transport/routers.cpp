/*
 * Assembles the routers for metrics, media, uploads and the dashboard out of routes, handlers and
 * layers. Small adapters turn the answers of the websocket and dashboard code into the transport's
 * own response type. A route whose store or websocket state is null is still registered but
 * answers 404, so the routing stays the same either way. In each router the layer added last is
 * the outermost, so the order of the layer calls decides which check sees a request first.
 */
#include "nolt-server/src/http_transport/routers.h"

#include "nolt-server/src/dashboard/embedded_frontend.h"

namespace nolt_server::http_transport {
namespace {

using bhttp::verb;

asio::awaitable<Response> not_built(Request&) { co_return Response::empty(bhttp::status::not_found); }

// GET /cdn/{key} through one of the store's two read handlers.
Handler cdn_read(std::shared_ptr<CdnHandlers> store, bool public_cache) {
  if (!store) return not_built;
  return [store, public_cache](Request& req) -> asio::awaitable<Response> {
    // An owned copy, so the key does not depend on the request's parameters while the store's
    // coroutine runs.
    std::string key(req.param("key").value_or(""));
    if (public_cache) co_return co_await store->serve_cdn_public(req, key);
    co_return co_await store->serve_cdn_private(req, key);
  };
}

Handler cdn_upload(std::shared_ptr<CdnHandlers> store) {
  if (!store) return not_built;
  // Goes through `streamed`, so a body announced over the route's limit is refused before the
  // store is called, and the store reads the rest piece by piece.
  return streamed([store](Request& req) -> asio::awaitable<Response> {
    co_return co_await store->upload_cdn_object(req);
  });
}

Response from_answer(bhttp::response_header<>& head) {
  Response res = Response::empty(head.result());
  // Moves only the header fields out of the answer; its body is untouched, and callers take it
  // afterwards.
  res.headers = std::move(static_cast<bhttp::fields&>(head));
  return res;
}

Handler ws_route(std::shared_ptr<const websocket::WsProxyState> state) {
  if (!state) return not_built;
  return [state](Request& req) -> asio::awaitable<Response> {
    // The decision falls before any 101 exists, so a refusal goes out as an ordinary answer with
    // its own status and body.
    auto upgrade = ws_upgrade(*state, req.head);
    if (auto* refusal = std::get_if<websocket::HttpAnswer>(&upgrade)) {
      Response res = from_answer(refusal->base());
      res.body = std::move(refusal->body());
      co_return res;
    }
    Response res = Response::empty(bhttp::status::switching_protocols);
    // The callback runs after this handler has returned and is given only the stream and the
    // layers' headers, so the acceptance and the request are captured here. The acceptance is
    // moved out when it runs, so the callback can be used once.
    res.upgrade = [acceptance = std::get<websocket::WsAcceptance>(std::move(upgrade)),
                   request = websocket::UpgradeRequest(req.head)](
                      Upgraded up) mutable -> asio::awaitable<void> {
      co_await std::move(acceptance).run(std::move(up.stream), std::move(request),
                                         std::move(up.response_headers));
    };
    co_return res;
  };
}

Handler dashboard_assets(dashboard::LocalBrowserConfig config, local::ActivityTrackerRef tracker) {
  return [config = std::move(config), tracker = std::move(tracker)](Request& req) -> asio::awaitable<Response> {
    // Passes the full target, query included, rather than the "path" parameter, which lets "/" and
    // "/{*path}" share this handler.
    std::string_view target(req.head.target().data(), req.head.target().size());
    dashboard::DashboardAnswer answer =
        serve_dashboard_asset({target, req.header(bhttp::field::if_none_match)}, config, *tracker);
    if (auto* fixed = std::get_if<dashboard::StaticAnswer>(&answer)) {
      Response res = from_answer(fixed->base());
      // The span does not own its bytes: they must outlive `answer`, which ends with this
      // coroutine, and last until the connection has written them.
      res.body = std::span<const char>(fixed->body().data(), fixed->body().size());
      co_return res;
    }
    auto& page = std::get<dashboard::PageAnswer>(answer);
    Response res = from_answer(page.base());
    res.body = std::move(page.body());
    co_return res;
  };
}

}  // namespace

Response serve_metrics(const nolt::metrics::Registry& registry) {
  Response res = Response::empty(bhttp::status::ok);
  res.headers.set(bhttp::field::content_type, nolt::metrics::kContentType);
  res.body = registry.render();
  return res;
}

RouterRef metrics_router(const nolt::metrics::Registry& registry) {
  Router r;
  // Held by reference, so the registry must outlive the router.
  r.route("/metrics", verb::get, [&registry](Request&) -> asio::awaitable<Response> {
    co_return serve_metrics(registry);
  });
  return std::make_shared<const Router>(std::move(r));
}

RouterRef local_cdn_router(CdnStore store, OriginPolicyRef policy,
                           const startup::SocketAddress& cdn_address) {
  Router r;
  r.route("/cdn/{key}", verb::get, cdn_read(store.handlers, false));
  r.layer(media_safety_headers());
  r.layer(cors_layer({origin_predicate(std::move(policy)), "GET,OPTIONS", std::nullopt, std::nullopt}));
  r.layer(secure_response_headers(store.activity));
  // Outermost, so a request with a wrong host is refused before it is counted as activity or
  // reaches the cross-origin layer. Unknown paths pass the same check.
  r.layer(require_local_host(listener_hosts(cdn_address)));
  return std::make_shared<const Router>(std::move(r));
}

RouterRef hosted_cdn_router(CdnStore store, std::shared_ptr<const websocket::WsProxyState> ws,
                            Router alerts) {
  Router media;
  media.route("/cdn/upload", verb::post, cdn_upload(store.handlers));
  // "/cdn/upload" matches this pattern too, but the literal route ranks first, so a GET for it
  // gets a 405 and is never looked up as a key.
  media.route("/cdn/{key}", verb::get, cdn_read(store.handlers, true));
  media.layer(media_safety_headers());
  media.layer(media_body_limit());
  // The null predicate grants every origin with "*", so no origin policy is needed here.
  media.layer(cors_layer({nullptr, "GET,POST,OPTIONS", "*", "*"}));

  Router websocket;
  websocket.route(kHostedWebsocketPath, verb::get, ws_route(std::move(ws)));

  // Merged only after the media layers are in place, so these routes get neither the raised body
  // limit nor the media headers. The merge also replaces the layered fallback, so unknown paths
  // get a bare 404.
  media.merge(std::move(websocket)).merge(std::move(alerts));
  return std::make_shared<const Router>(std::move(media));
}

RouterRef upload_router(CdnStore store, local::BearerToken server_bearer) {
  Router r;
  r.route("/cdn/upload", verb::post, cdn_upload(store.handlers));
  r.layer(media_body_limit());
  // Added last, so authentication comes before the limit is raised and before the upload handler
  // touches the body.
  r.layer(local::local_auth(std::move(server_bearer), store.activity));
  return std::make_shared<const Router>(std::move(r));
}

RouterRef dashboard_router(std::shared_ptr<const websocket::WsProxyState> ws,
                           const startup::SocketAddress& dashboard_address,
                           const startup::SocketAddress& cdn_address,
                           local::ActivityTrackerRef tracker) {
  dashboard::LocalBrowserConfig config{
      std::string(kLocalWebsocketPath),
      fmt::format("http://{}", startup::format_socket_address(cdn_address))};
  // Copied into both routes below, so each holds its own configuration and tracker reference.
  Handler assets = dashboard_assets(std::move(config), tracker);
  Router r;
  r.route(kLocalWebsocketPath, verb::get, ws_route(std::move(ws)));
  // Needed beside "/{*path}", which requires a non-empty rest and so does not match "/".
  r.route("/", verb::get, assets);
  r.route("/{*path}", verb::get, assets);
  r.layer(secure_response_headers(tracker));
  r.layer(require_local_host(listener_hosts(dashboard_address)));
  return std::make_shared<const Router>(std::move(r));
}

}  // namespace nolt_server::http_transport
