// The embedded dashboard on the local dashboard listener: every GET that is not the websocket
// path comes here. Known asset paths are answered from the static asset table with a strong
// entity tag ("private, no-cache", 304 on a matching if-none-match); every other path gets the
// application's page, with the runtime configuration written in before "</head>", so the
// application's own routes can be opened and reloaded directly.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>

#include "nolt-server/src/dashboard/embedded_frontend_assets.h"
#include "nolt-server/src/local/activity.h"

namespace nolt_server::dashboard {

// What the page needs to reach the server; built once by the dashboard router.
struct LocalBrowserConfig {
  std::string websocket_path;  // "/trash/_nolt-grpc-ws-local-v1"
  std::string cdn_origin;      // "http://" + the local CDN listen address
};

// Assets are answered straight from static memory; the page is rendered per request.
using StaticAnswer = boost::beast::http::response<boost::beast::http::span_body<const char>>;
using PageAnswer = boost::beast::http::response<boost::beast::http::string_body>;
using DashboardAnswer = std::variant<StaticAnswer, PageAnswer>;

// The parts of a GET the handler reads: the request target as sent and the first
// "if-none-match" value, if any.
struct DashboardRequest {
  std::string_view target;
  std::optional<std::string_view> if_none_match;
};

// Serving the page tells the tracker that a browser is about to connect
// (dashboard_page_served).
DashboardAnswer serve_dashboard_asset(const DashboardRequest& request,
                                      const LocalBrowserConfig& config,
                                      local::ActivityTracker& tracker,
                                      std::span<const EmbeddedAsset> table = embedded_assets());

// The page: the template with the configuration element before its first "</head>"; 500 with
// an empty body when the template is not UTF-8.
PageAnswer render_dashboard_page(std::string_view page_template, const LocalBrowserConfig& config);

// {"websocket_path":…,"cdn_origin":…} with every "<" written as \u003c.
std::string runtime_config_json(const LocalBrowserConfig& config);

// The content type an asset is served with, by its extension.
std::string_view asset_content_type(std::string_view path);

// Whether an if-none-match value (a comma-separated list) names `etag` exactly.
bool if_none_match_matches(std::string_view header_value, std::string_view etag);

}  // namespace nolt_server::dashboard
