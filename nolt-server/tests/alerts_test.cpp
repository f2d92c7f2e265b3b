// The alert proxy: Prometheus bodies to answers, base URLs to fetch URLs or start errors, and the
// proxy against the scripted alerts API of tools/alert-source: answers, the 10 s cache on a
// manual clock (failures too), one fetch for concurrent requests, outage and recovery logs, the
// path prefix, the request limit, and the /alerts route with its cross-origin answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/async/runtime.h"
#include "common/core/log.h"
#include "common/testing/scoped_env.h"
#include "nolt-server/src/alerts/alert_proxy.h"
#include "nolt-server/src/alerts/prometheus_alerts.h"
#include "nolt-server/tests/support/alert_source.h"

namespace nolt_server::alerts {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(PrometheusAlerts, BodiesToAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::string answer;  // the JSON of GET /alerts, or the failure text
    bool fails = false;
  } cases[] = {
      {"no data.alerts", R"({"data": {}})", "response has no data.alerts array", true},
      {"alerts not an array", R"({"data": {"alerts": {}}})", "response has no data.alerts array",
       true},
      {"not JSON", "<html>", "", true},
      {"empty", R"({"status":"success","data":{"alerts":[]}})", "[]"},
      {"only firing user alerts",
       R"({"data":{"alerts":[
          {"state":"pending","labels":{"audience":"user","alertname":"p"}},
          {"state":"firing","labels":{"audience":"ops","alertname":"o"}},
          {"state":"firing"},
          {"state":"firing","labels":"user"},
          {"state":"firing","labels":{"audience":"user","alertname":"u"},
           "annotations":{"summary":"disk full"},"activeAt":"2026-12-16T10:00:00Z"}]}})",
       R"([{"name":"u","summary":"disk full","class":null,"active_at":"2026-12-16T10:00:00Z"}])"},
      {"sorted by name, then class with none first, stably",
       R"({"data":{"alerts":[
          {"state":"firing","labels":{"audience":"user","alertname":"b"}},
          {"state":"firing","labels":{"audience":"user","alertname":"a","class":"x"}},
          {"state":"firing","labels":{"audience":"user","alertname":"a","class":"w"},
           "annotations":{"summary":"first w"}},
          {"state":"firing","labels":{"audience":"user","alertname":"a"}},
          {"state":"firing","labels":{"audience":"user","alertname":"a","class":"w"},
           "annotations":{"summary":"second w"}}]}})",
       R"([{"name":"a","summary":"","class":null,"active_at":""},)"
       R"({"name":"a","summary":"first w","class":"w","active_at":""},)"
       R"({"name":"a","summary":"second w","class":"w","active_at":""},)"
       R"({"name":"a","summary":"","class":"x","active_at":""},)"
       R"({"name":"b","summary":"","class":null,"active_at":""}])"},
      {"members that are not strings",
       R"({"data":{"alerts":[{"state":"firing","labels":{"audience":"user","alertname":7,
          "class":false},"annotations":{"summary":null},"activeAt":1}]}})",
       R"([{"name":"","summary":"","class":null,"active_at":""}])"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_prometheus_alerts(c.body);
    if (c.fails) {
      ASSERT_FALSE(parsed) << c.name;
      if (!c.answer.empty()) {
        EXPECT_EQ(parsed.error().to_string(), c.answer) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().to_string();
    EXPECT_EQ(alerts_json(*parsed), c.answer) << c.name;
  }
}

TEST(AlertProxyConfig, BaseUrlsToFetchUrlsOrErrors) {
  struct Case {
    const char* base;
    const char* result;  // the fetch URL, or the error
  } cases[] = {
      {"http://prom:9090", "http://prom:9090/api/v1/alerts"},
      {"http://prom:9090/", "http://prom:9090/api/v1/alerts"},
      {"https://prom.example/prom/", "https://prom.example/prom/api/v1/alerts"},
      {"http://prom/a//", "http://prom/a/api/v1/alerts"},
      {"http://user:pw@prom:9090", "NOLT_PROMETHEUS_URL must not carry userinfo"},
      {"http://user@prom", "NOLT_PROMETHEUS_URL must not carry userinfo"},
      {"ftp://prom", "NOLT_PROMETHEUS_URL must be an http(s) URL, got ftp://prom"},
      {"http://prom/?x=1",
       "NOLT_PROMETHEUS_URL must be a bare base URL (no query or fragment), got http://prom/?x=1"},
      {"http://prom/#top",
       "NOLT_PROMETHEUS_URL must be a bare base URL (no query or fragment), got http://prom/#top"},
  };
  for (const auto& c : cases) {
    auto url = alert_fetch_url("NOLT_PROMETHEUS_URL", c.base);
    EXPECT_EQ(url ? *url : url.error().to_string(), c.result) << c.base;
  }
  auto bad = alert_fetch_url("NOLT_PROMETHEUS_URL", "not a url");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("NOLT_PROMETHEUS_URL does not parse: "));
}

TEST(AlertProxyConfig, UnsetMeansNoProxy) {
  nolt::testing::ScopedEnv env;
  env.unset("NOLT_PROMETHEUS_URL");
  nolt::log::ScopedCapture capture;
  auto proxy = load_alert_proxy_config();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(*proxy, nullptr);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "alert proxy disabled (NOLT_PROMETHEUS_URL unset)");
  env.set("NOLT_PROMETHEUS_URL", "http://u@prom");
  auto refused = load_alert_proxy_config();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "NOLT_PROMETHEUS_URL must not carry userinfo");
}

constexpr const char* kTwoAlerts =
    R"({"data":{"alerts":[{"state":"firing","labels":{"audience":"user","alertname":"b"}},)"
    R"({"state":"firing","labels":{"audience":"user","alertname":"a","class":"x"}}]}})";

class AlertProxyLive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = nolt::async::Runtime::start({.worker_threads = 2});
    ASSERT_TRUE(rt) << rt.error().to_string();
    runtime_ = std::move(*rt);
  }
  void TearDown() override { runtime_->stop(); }

  std::shared_ptr<AlertProxy> proxy(const std::string& base,
                                    nolt::async::Clock::duration timeout = 5s) {
    auto url = alert_fetch_url("NOLT_PROMETHEUS_URL", base);
    EXPECT_TRUE(url);
    return std::make_shared<AlertProxy>(*url, clock_, timeout);
  }
  // One control exchange with the alert source.
  std::string control(const testing::AlertSource& src, std::string method, std::string path,
                      std::string body = {}) {
    auto call = [](std::string url, std::string method,
                   std::string body) -> asio::awaitable<std::string> {
      nolt::http::Client client;
      nolt::http::Request req;
      req.method = std::move(method);
      req.url = std::move(url);
      req.body = std::move(body);
      req.limits.total = 10s;
      auto answer = co_await client.send(req);
      if (!answer) co_return "error: " + answer.error().to_string();
      auto text = co_await answer->read_all(1 << 20);
      co_return text ? *text : "error";
    };
    return block(call(src.base() + "/_alert_source/" + path, std::move(method), std::move(body)));
  }
  void script(const testing::AlertSource& src, json s) { control(src, "POST", "script", s.dump()); }
  json requests(const testing::AlertSource& src) {
    return json::parse(control(src, "GET", "requests"));
  }
  template <typename T>
  T block(asio::awaitable<T> work) {
    auto r = runtime_->block_on(runtime_->spawn(std::move(work)).join());
    if (!r) throw std::runtime_error("task lost");
    return std::move(*r);
  }
  AlertProxy::Outcome serve(AlertProxy& p) { return block(p.serve()); }
  size_t logged(const nolt::log::ScopedCapture& c, std::string_view m) {
    size_t n = 0;
    for (const auto& e : c.events()) n += e.message == m;
    return n;
  }

  std::unique_ptr<nolt::async::Runtime> runtime_;
  std::shared_ptr<nolt::async::ManualClock> clock_ = std::make_shared<nolt::async::ManualClock>();
};

constexpr std::string_view kFailed =
    "alert proxy: Prometheus fetch failed; answering 503 until it recovers";
constexpr std::string_view kRecovered = "alert proxy: Prometheus fetch succeeded again";

TEST_F(AlertProxyLive, CachesForTenWholeSecondsAndRefetches) {
  testing::AlertSource src({"--body", kTwoAlerts});
  auto p = proxy(src.base() + "/");
  auto first = serve(*p);
  ASSERT_TRUE(first.alerts);
  ASSERT_EQ(first.alerts->size(), 2u);
  EXPECT_EQ((*first.alerts)[0].name, "a");
  clock_->advance(9999ms);
  EXPECT_TRUE(serve(*p).alerts);
  EXPECT_EQ(requests(src).size(), 1u) << "9.999 s later the stored answer is served";
  clock_->advance(1ms);
  EXPECT_TRUE(serve(*p).alerts);
  auto seen = requests(src);
  ASSERT_EQ(seen.size(), 2u) << "10 s later it is fetched again";
  EXPECT_EQ(seen[0]["path"], "/api/v1/alerts");
  EXPECT_EQ(seen[0]["method"], "GET");
}

TEST_F(AlertProxyLive, OutageIsOneWarningServedFromTheCacheThenOneRecovery) {
  testing::AlertSource src({"--status", "500", "--body", "{}"});
  nolt::log::ScopedCapture capture;
  auto p = proxy(src.base());
  EXPECT_FALSE(serve(*p).alerts);
  ASSERT_EQ(logged(capture, kFailed), 1u);
  for (const auto& e : capture.events()) {
    if (e.message == kFailed) {
      EXPECT_EQ(e.field("error"), "status 500 Internal Server Error");
      EXPECT_EQ(e.field("url"), src.base() + "/api/v1/alerts");
    }
  }
  clock_->advance(5s);
  EXPECT_FALSE(serve(*p).alerts);
  EXPECT_EQ(requests(src).size(), 1u) << "a failure is cached too";
  clock_->advance(5s);
  EXPECT_FALSE(serve(*p).alerts);
  EXPECT_EQ(requests(src).size(), 2u);
  EXPECT_EQ(logged(capture, kFailed), 1u) << "repeated failures log nothing";
  script(src, {{"status", 200}, {"body", kTwoAlerts}});
  clock_->advance(10s);
  EXPECT_TRUE(serve(*p).alerts);
  clock_->advance(10s);
  EXPECT_TRUE(serve(*p).alerts);
  EXPECT_EQ(logged(capture, kRecovered), 1u);
  script(src, {{"body", R"({"data":{}})"}});
  clock_->advance(10s);
  EXPECT_FALSE(serve(*p).alerts);
  EXPECT_EQ(logged(capture, kFailed), 2u);
}

TEST_F(AlertProxyLive, ConcurrentRequestsMakeOneFetch) {
  testing::AlertSource src({"--body", kTwoAlerts, "--delay-ms", "300"});
  auto p = proxy(src.base());
  std::vector<nolt::async::JoinHandle<AlertProxy::Outcome>> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(runtime_->spawn(p->serve()));
  for (auto& c : calls) {
    auto r = runtime_->block_on(std::move(c).join());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->alerts);
  }
  EXPECT_EQ(requests(src).size(), 1u);
}

TEST_F(AlertProxyLive, PathPrefixAndRequestLimit) {
  testing::AlertSource src({"--prefix", "/prom", "--body", kTwoAlerts, "--delay-ms", "2000"});
  auto slow = proxy(src.base() + "/prom/", 300ms);
  nolt::log::ScopedCapture capture;
  EXPECT_FALSE(serve(*slow).alerts) << "the 2 s answer misses the limit";
  EXPECT_EQ(logged(capture, kFailed), 1u);
  script(src, {{"delay_ms", 0}});
  clock_->advance(10s);
  EXPECT_TRUE(serve(*slow).alerts);
  auto seen = requests(src);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["path"], "/prom/api/v1/alerts");
}

TEST_F(AlertProxyLive, RouteAnswersJsonOr503WithCors) {
  testing::AlertSource src({"--body", kTwoAlerts});
  auto policy = http_transport::parse_origin_policy("https://app.example");
  ASSERT_TRUE(policy);
  auto shared_policy =
      std::make_shared<const http_transport::BrowserOriginPolicy>(std::move(*policy));
  auto call = [](http_transport::Router router,
                 std::string origin) -> asio::awaitable<http_transport::Response> {
    http_transport::Request req;
    req.head.method(http_transport::bhttp::verb::get);
    req.head.target("/alerts");
    req.head.set(http_transport::bhttp::field::origin, origin);
    co_return co_await router.handle(req);
  };
  auto none = block(call(alerts_router(nullptr, shared_policy), "https://app.example"));
  EXPECT_EQ(none.status, http_transport::bhttp::status::ok);
  EXPECT_EQ(std::get<std::string>(none.body), "[]");
  EXPECT_EQ(requests(src).size(), 0u);

  auto live = block(call(alerts_router(proxy(src.base()), shared_policy), "https://app.example"));
  EXPECT_EQ(live.status, http_transport::bhttp::status::ok);
  EXPECT_EQ(live.headers[http_transport::bhttp::field::content_type], "application/json");
  EXPECT_EQ(live.headers[http_transport::bhttp::field::access_control_allow_origin],
            "https://app.example");
  EXPECT_EQ(std::get<std::string>(live.body),
            R"([{"name":"a","summary":"","class":"x","active_at":""},)"
            R"({"name":"b","summary":"","class":null,"active_at":""}])");

  script(src, {{"status", 503}});
  auto failing =
      block(call(alerts_router(proxy(src.base()), shared_policy), "https://evil.example"));
  EXPECT_EQ(failing.status, http_transport::bhttp::status::service_unavailable);
  EXPECT_EQ(std::get<std::string>(failing.body), "");
  EXPECT_EQ(failing.headers.count(http_transport::bhttp::field::access_control_allow_origin), 0u);
}

}  // namespace
}  // namespace nolt_server::alerts
