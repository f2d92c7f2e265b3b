/*
 * Answers dashboard requests from a table of assets held in memory. The request target is reduced
 * to a table path; a match other than the page goes out as it is, with an ETag and support for
 * conditional requests. Everything else, unknown paths included, gets the page with the runtime
 * configuration written into its head, so no path is answered with 404. Only page answers are
 * reported to the activity tracker.
 */
#include "nolt-server/src/dashboard/embedded_frontend.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/core/env.h"
#include "common/core/escape.h"

namespace nolt_server::dashboard {
namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kPagePath = "index.html";

// Binary search, so the table must be sorted by path in byte order; an entry out of place may not
// be found. The result points into the table, and null means no exact match.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

// The request path without the query and without any leading "/"; "" names the page.
std::string_view asset_path_of(std::string_view target) {
  // Without a "?" the whole target is kept. For example, "//assets/app.js?v=3" becomes
  // "assets/app.js", and "/?v=3" becomes the page path. Percent escapes are not decoded.
  target = target.substr(0, target.find('?'));
  auto first = target.find_first_not_of('/');
  target = first == std::string_view::npos ? std::string_view() : target.substr(first);
  return target.empty() ? kPagePath : target;
}

bool visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  nolt::escapers::json_in_html.append(out, s);
  out += '"';
}

// The body is a view of the caller's bytes, not a copy, so they must outlive the answer. 11 is how
// Beast writes HTTP/1.1.
StaticAnswer static_answer(bhttp::status status, std::string_view body) {
  StaticAnswer answer{status, 11};
  answer.body() = std::span<const char>(body.data(), body.size());
  return answer;
}

DashboardAnswer answer_asset(const EmbeddedAsset& asset, const DashboardRequest& request) {
  // A header with other bytes is treated as absent, so the client gets the full asset.
  bool not_modified = request.if_none_match && visible_ascii_or_tab(*request.if_none_match) &&
                      if_none_match_matches(*request.if_none_match, asset.etag);
  StaticAnswer answer = not_modified ? static_answer(bhttp::status::not_modified, {})
                                     : static_answer(bhttp::status::ok, asset.bytes);
  answer.set(bhttp::field::etag, asset.etag);
  // The browser may store the asset but must revalidate it before each use, which the ETag lets it
  // do without a new download.
  answer.set(bhttp::field::cache_control, "private, no-cache");
  // A 304 carries no body, so it gets neither a content type nor a payload length.
  if (!not_modified) {
    answer.set(bhttp::field::content_type, asset_content_type(asset.path));
    answer.prepare_payload();
  }
  return answer;
}

}  // namespace

std::string_view asset_content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".css", "text/css"},
      {".html", "text/html"},
      {".ico", "image/x-icon"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown"},
      {".mjs", "text/javascript"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  }};
  // Only the last path segment counts, so the dot in "v1.2/readme" is not taken for an extension.
  // The last dot decides: "app.js.map" is looked up as ".map". The comparison is case-sensitive.
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = name.substr(dot);
    for (const auto& [known, type] : kTypes) {
      if (known == ext) return type;
    }
  }
  return "application/octet-stream";
}

// Compares the header's comma-separated entries one by one, trimmed, byte for byte and with their
// quotes. For `"a", "b"` and the etag `"b"`, the first piece differs and the second matches. An
// etag containing a comma would never match, since it would be split.
bool if_none_match_matches(std::string_view header_value, std::string_view etag) {
  while (true) {
    auto comma = header_value.find(',');
    if (nolt::env::trim_unicode_space(header_value.substr(0, comma)) == etag) return true;
    if (comma == std::string_view::npos) return false;
    header_value.remove_prefix(comma + 1);
  }
}

std::string runtime_config_json(const LocalBrowserConfig& config) {
  std::string json = "{\"websocket_path\":";
  // Both values are escaped for HTML as well as JSON because the result is placed inside a script
  // element.
  append_json_string(json, config.websocket_path);
  json += ",\"cdn_origin\":";
  append_json_string(json, config.cdn_origin);
  json += '}';
  return json;
}

PageAnswer render_dashboard_page(std::string_view page_template, const LocalBrowserConfig& config) {
  if (!nolt::env::is_valid_utf8(page_template)) {
    PageAnswer failed{bhttp::status::internal_server_error, 11};
    failed.prepare_payload();
    return failed;
  }
  constexpr std::string_view kHeadEnd = "</head>";
  std::string page(page_template);
  // Only the first closing head tag is replaced, and the replacement writes it back after the
  // script. A template without one is served unchanged, with no configuration.
  if (auto at = page.find(kHeadEnd); at != std::string::npos) {
    page.replace(at, kHeadEnd.size(),
                 fmt::format(R"(<script id="nolt-runtime-config" type="application/json">{})"
                             "</script></head>",
                             runtime_config_json(config)));
  }
  PageAnswer answer{bhttp::status::ok, 11};
  answer.set(bhttp::field::content_type, "text/html");
  // Unlike the assets, the page has no ETag and must not be stored, so each load brings the
  // current configuration.
  answer.set(bhttp::field::cache_control, "private, no-store");
  answer.body() = std::move(page);
  // Must follow the body assignment, as it derives the content length from the body.
  answer.prepare_payload();
  return answer;
}

DashboardAnswer serve_dashboard_asset(const DashboardRequest& request,
                                      const LocalBrowserConfig& config,
                                      local::ActivityTracker& tracker,
                                      std::span<const EmbeddedAsset> table) {
  auto path = asset_path_of(request.target);
  const EmbeddedAsset* asset = find_asset(table, path);
  // A direct request for the page path takes this branch too, so the raw template is not sent
  // without its configuration. The tracker is told before rendering, so a page that ends in a 500
  // counts as well.
  if (asset == nullptr || asset->path == kPagePath) {
    tracker.dashboard_page_served();
    const EmbeddedAsset* page = find_asset(table, kPagePath);
    return render_dashboard_page(page ? page->bytes : std::string_view(), config);
  }
  return answer_asset(*asset, request);
}

}  // namespace nolt_server::dashboard
