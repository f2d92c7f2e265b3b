/*
 * Drives the dashboard's asset lookup, page rendering and configuration JSON with a small
 * hand-made table, then checks the table that the build produced. The asset tests go through
 * serve(), which makes a new tracker for each request and flattens the answer variant into one
 * Served, so page and asset answers are compared in the same way. The page tests call
 * render_dashboard_page directly. The last test hashes each embedded asset and requests what the
 * page refers to, through serve_dashboard_asset with its default table.
 */
#include "nolt-server/src/dashboard/embedded_frontend.h"

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

namespace nolt_server {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kTemplate =
    "<!doctype html><html><head><title>t</title></head><body></body></html>";
constexpr std::string_view kCss = "body{}";
constexpr std::string_view kCssTag = "\"c5c5\"";

// A small table in the shape the build generates: sorted by path, the page under index.html.
const dashboard::EmbeddedAsset kTable[] = {
    {"assets/app-1.css", kCss, kCssTag},
    {"assets/app-1.js", "main()", "\"a1a1\""},
    {"index.html", kTemplate, "\"0000\""},
    {"noext", "x", "\"0e0e\""},
};

const dashboard::LocalBrowserConfig kConfig{"/trash/_nolt-grpc-ws-local-v1",
                                            "http://127.0.0.1:20002"};

struct Served {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int pages = 0;
};

// A page counts as served when the request moved the tracker's reconnect grace.
Served serve(std::string_view target, std::optional<std::string_view> inm = std::nullopt) {
  Served out;
  // A new tracker for each call: grace left over from an earlier page would make a later asset
  // answer look like a page.
  auto tracker = local::new_activity_tracker(true);
  auto answer = serve_dashboard_asset({target, inm}, kConfig, *tracker, kTable);
  out.pages = tracker->activity_snapshot().reconnect_grace_remaining_ms > 0 ? 1 : 0;
  // The lambda is generic because the alternatives are different message types. It copies the
  // headers and body out, so the result does not depend on the answer's lifetime.
  std::visit(
      [&](const auto& a) {
        out.status = a.result_int();
        for (const auto& f : a) out.headers.emplace_back(f.name_string(), f.value());
        out.body.assign(a.body().data(), a.body().size());
      },
      answer);
  return out;
}

// Compares names with their exact case and returns the first match. The marker keeps a missing
// header apart from one that is present but empty.
std::string header(const Served& s, std::string_view name) {
  for (const auto& [n, v] : s.headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

// Repeats the text of kTemplate by hand, so a change there must be made here too. The JSON comes
// from the code under test; its exact text is pinned in ConfigurationJsonEscaping.
std::string page_for(const dashboard::LocalBrowserConfig& config) {
  return fmt::format(
      "<!doctype html><html><head><title>t</title><script id=\"nolt-runtime-config\" "
      "type=\"application/json\">{}</script></head><body></body></html>",
      runtime_config_json(config));
}

TEST(DashboardAssets, PathsResolveToAssetsOrThePage) {
  struct Case {
    std::string_view target;
    std::string_view expect;  // "page" or the content type of the asset
  };
  // A query is cut off and a doubled leading slash is accepted, but letter case, a trailing slash
  // and percent signs must match the table's path exactly. What matches nothing gets the page with
  // status 200, not a 404.
  const Case cases[] = {
      {"/", "page"},
      {"", "page"},
      {"/index.html", "page"},
      {"/projects/p1/runs/r2", "page"},
      {"/assets/app-1.css", "text/css"},
      {"/assets/app-1.css?v=3", "text/css"},
      {"//assets/app-1.css", "text/css"},
      {"/assets/app-1.js", "text/javascript"},
      {"/ASSETS/app-1.css", "page"},
      {"/assets/nope.css", "page"},
      {"/assets/app-1.css/", "page"},
      {"/assets/app%2D1.css", "page"},  // no percent-decoding
      {"/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Served s = serve(c.target);
    EXPECT_EQ(s.status, 200u);
    if (c.expect == "page") {
      EXPECT_EQ(s.pages, 1);
      EXPECT_EQ(header(s, "Content-Type"), "text/html");
      EXPECT_EQ(header(s, "Cache-Control"), "private, no-store");
      // The table holds a tag for index.html, yet the page is sent without it.
      EXPECT_EQ(header(s, "ETag"), "<absent>");
      EXPECT_EQ(s.body, page_for(kConfig));
    } else {
      EXPECT_EQ(s.pages, 0);
      EXPECT_EQ(header(s, "Content-Type"), c.expect);
      EXPECT_EQ(header(s, "Cache-Control"), "private, no-cache");
    }
  }
}

TEST(DashboardAssets, IfNoneMatchRevalidates) {
  struct Case {
    std::optional<std::string_view> inm;
    bool not_modified;
  };
  // The header is read as a comma-separated list with spaces and tabs trimmed, and a tag must
  // equal the asset's byte for byte. A weak tag, a star or another letter case therefore gets the
  // full body.
  const Case cases[] = {
      {"\"c5c5\"", true},
      {"\"x\" ,  \"c5c5\"\t, \"y\"", true},
      {"\"x\",\"c5c5\"", true},
      {"W/\"c5c5\"", false},
      {"*", false},
      {"\"c5c6\"", false},
      {"\"C5C5\"", false},
      {"\xc3\xa9, \"c5c5\"", false},  // not visible ASCII: ignored
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inm.value_or("<none>"));
    Served s = serve("/assets/app-1.css", c.inm);
    EXPECT_EQ(header(s, "ETag"), kCssTag);
    if (c.not_modified) {
      EXPECT_EQ(s.status, 304u);
      EXPECT_EQ(s.headers.size(), 2u) << "304 carries etag and cache-control only";
      EXPECT_EQ(s.body, "");
    } else {
      EXPECT_EQ(s.status, 200u);
      EXPECT_EQ(s.body, kCss);
      EXPECT_EQ(header(s, "Content-Length"), std::to_string(kCss.size()));
    }
  }
}

TEST(DashboardAssets, PageIgnoresIfNoneMatch) {
  // This is the very tag kTable gives index.html, so a page handled like an ordinary asset would
  // answer 304 here.
  Served s = serve("/", "\"0000\"");
  EXPECT_EQ(s.status, 200u);
  EXPECT_EQ(s.pages, 1);
}

TEST(DashboardPage, ConfigurationElementStandsBeforeTheFirstHeadEnd) {
  struct Case {
    std::string_view page_template;
    std::string expect;
  };
  const std::string element = "<script id=\"nolt-runtime-config\" type=\"application/json\">" +
                              runtime_config_json(kConfig) + "</script>";
  // Only the first head end gets the element. A template without one, even an empty one, comes
  // back unchanged and still with 200.
  const Case cases[] = {
      {"<head></head><p></head>", "<head>" + element + "</head><p></head>"},
      {"<html>no head end</html>", "<html>no head end</html>"},
      {"", ""},
      {"caf\xc3\xa9</head>", "caf\xc3\xa9" + element + "</head>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page_template);
    auto answer = render_dashboard_page(c.page_template, kConfig);
    EXPECT_EQ(answer.result_int(), 200u);
    EXPECT_EQ(answer.body(), c.expect);
  }
}

TEST(DashboardPage, TemplateThatIsNotUtf8IsAServerError) {
  // The byte 0xff occurs in no valid UTF-8 text, so this template cannot pass as a page.
  auto answer = render_dashboard_page("<head>\xff</head>", kConfig);
  EXPECT_EQ(answer.result_int(), 500u);
  EXPECT_EQ(answer.body(), "");
}

TEST(DashboardPage, ConfigurationJsonEscaping) {
  struct Case {
    dashboard::LocalBrowserConfig config;
    std::string_view json;
  };
  // Escaping "<" keeps a value such as "</script>" from ending the script element early; ">" and
  // "/" stay as they are. Control characters use the short JSON form where there is one, otherwise
  // four hex digits, and UTF-8 passes through.
  const Case cases[] = {
      {kConfig,
       R"({"websocket_path":"/trash/_nolt-grpc-ws-local-v1","cdn_origin":"http://127.0.0.1:20002"})"},
      {{"/a", "http://x<y"}, R"({"websocket_path":"/a","cdn_origin":"http://x\u003cy"})"},
      {{"</script>", ""}, R"({"websocket_path":"\u003c/script>","cdn_origin":""})"},
      {{"q\"b\\", "\b\t\n\f\r"}, R"({"websocket_path":"q\"b\\","cdn_origin":"\b\t\n\f\r"})"},
      {{std::string("\x01\x1f", 2), "\xc3\xa9/"},
       "{\"websocket_path\":\"\\u0001\\u001f\",\"cdn_origin\":\"\xc3\xa9/\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_config_json(c.config), c.json);
}

std::string sha256_etag(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string tag = "\"";
  for (unsigned char b : digest) tag += fmt::format("{:02x}", b);
  return tag + "\"";
}

// The table the build generated from the dashboard bundle.
TEST(GeneratedAssetTable, SortedTaggedAndComplete) {
  auto table = dashboard::embedded_assets();
  ASSERT_FALSE(table.empty());
  // Strict order between neighbours is enough to prove the whole table sorted and free of
  // duplicates.
  for (std::size_t i = 1; i < table.size(); ++i) {
    EXPECT_LT(table[i - 1].path, table[i].path) << "sorted by path, no duplicates";
  }
  for (const auto& asset : table) {
    SCOPED_TRACE(asset.path);
    // 32 digest bytes give 64 hex digits, and the two quotes make 66.
    EXPECT_EQ(asset.etag.size(), 66u);
    EXPECT_EQ(asset.etag, sha256_etag(asset.bytes));
    EXPECT_NE(asset.path.front(), '/');
  }

  auto page = std::find_if(table.begin(), table.end(), [](const dashboard::EmbeddedAsset& a) {
    return a.path == "index.html";
  });
  ASSERT_NE(page, table.end());
  std::string html(page->bytes);
  EXPECT_NE(html.find("</head>"), std::string::npos);
  EXPECT_NE(html.find("id=\"main\""), std::string::npos);

  // Every asset the page refers to is in the table, and is served as an asset.
  std::regex ref(R"re((?:src|href)="/(assets/[^"]+)")re");
  int refs = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator();
       ++it) {
    ++refs;
    // The captured group has no leading slash, like the table's paths; the request below puts it
    // back.
    std::string path = (*it)[1];
    SCOPED_TRACE(path);
    auto tracker = local::new_activity_tracker(true);
    auto answer = serve_dashboard_asset({"/" + path, std::nullopt}, kConfig, *tracker);
    // A path missing from the table would still answer 200 with the page, so the untouched grace
    // and the variant's type are what prove an asset was found.
    EXPECT_EQ(tracker->activity_snapshot().reconnect_grace_remaining_ms, 0u);
    EXPECT_TRUE(std::holds_alternative<dashboard::StaticAnswer>(answer));
  }
  EXPECT_GE(refs, 2) << "the page loads its script and its style sheet";
}

}  // namespace
}  // namespace nolt_server
