/*
 * Turns the configured base URL into a fetch URL at start-up and then answers GET /alerts from one
 * stored outcome. The route handler calls serve(), which holds the mutex from the age check until
 * the new outcome is stored and calls fetch() only when the stored one is too old; fetch() hands
 * the body to parse_prometheus_alerts. A null proxy is a normal state, meaning that the setting is
 * unset.
 */
#include "nolt-server/src/alerts/alert_proxy.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/core/env.h"
#include "common/core/log.h"
#include "nolt-server/src/http_transport/layers.h"

namespace nolt_server::alerts {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kTarget = "nolt_server::alerts";
constexpr const char* kSetting = "NOLT_PROMETHEUS_URL";
constexpr std::size_t kBodyLimit = 16 << 20;

}  // namespace

nolt::Result<std::string> alert_fetch_url(std::string_view setting, std::string_view base) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(base.data(), base.size()));
  if (!parsed) return nolt::fail("{} does not parse: {}", setting, parsed.error().message());
  boost::urls::url url(*parsed);
  // This check comes before the ones that print the base URL, so a password written into it does
  // not end up in their messages.
  if (url.has_userinfo()) return nolt::fail("{} must not carry userinfo", setting);
  if (url.scheme() != "http" && url.scheme() != "https") {
    return nolt::fail("{} must be an http(s) URL, got {}", setting, base);
  }
  if (url.has_query() || url.has_fragment()) {
    return nolt::fail("{} must be a bare base URL (no query or fragment), got {}", setting, base);
  }
  // Works on the encoded path, so percent escapes pass through unchanged. A path of "/prom//" is
  // cut to "/prom" and becomes "/prom/api/v1/alerts"; an empty path or "/" gives "/api/v1/alerts".
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  url.set_encoded_path(path + "/api/v1/alerts");
  return std::string(url.buffer());
}

nolt::Result<std::shared_ptr<AlertProxy>> load_alert_proxy_config() {
  // An unset variable is a success that holds null, so callers must tell it apart from the error
  // that a bad URL gives.
  auto base = nolt::env::env_string_opt_lenient(kSetting);
  if (!base) {
    NOLT_LOG(info, kTarget, fmt::format("alert proxy disabled ({} unset)", kSetting));
    return std::shared_ptr<AlertProxy>();
  }
  auto url = NOLT_TRY(alert_fetch_url(kSetting, *base));
  auto proxy = std::make_shared<AlertProxy>(std::move(url));
  NOLT_LOG(info, kTarget, "alert proxy configured", {"url", proxy->url()});
  return proxy;
}

AlertProxy::AlertProxy(std::string fetch_url, std::shared_ptr<const nolt::async::Clock> clock,
                       nolt::async::Clock::duration timeout)
    : url_(std::move(fetch_url)), clock_(std::move(clock)), timeout_(timeout) {}

asio::awaitable<nolt::Result<std::vector<ServerAlert>>> AlertProxy::fetch() const {
  nolt::http::Request request{
      .method = "GET",
      .url = url_,
      .headers = {{"accept", "application/json"}},
      .body = {},
      .source = {},
      .content_length = std::nullopt,
      .limits = {.connect = std::nullopt, .read = std::nullopt, .total = timeout_}};
  NOLT_CO_LET(answer, client_.send(request));
  // A status outside 200 to 299 fails the fetch before the body is read, so an error page is not
  // parsed as alerts.
  if (answer.status() < 200 || answer.status() > 299) {
    co_return nolt::fail("status {} {}", answer.status(), answer.reason());
  }
  NOLT_CO_LET(body, answer.read_all(kBodyLimit));
  co_return parse_prometheus_alerts(body);
}

asio::awaitable<AlertProxy::Outcome> AlertProxy::serve() {
  auto guard = co_await mutex_.lock();
  // The clock is read after the wait for the mutex, because another caller may have stored a fresh
  // outcome meanwhile and the age must be measured against that one.
  auto now = clock_->now();
  // The cast drops fractions: an age of 9.9 s counts as 9 and is served, 10.0 s leads to a fetch.
  // Stored failures are served the same way.
  if (state_ && std::chrono::duration_cast<std::chrono::seconds>(now - state_->at).count() <= 9) {
    co_return state_->outcome;
  }
  // False when nothing is stored yet, so a first fetch that fails is logged as the start of an
  // outage and a first success logs nothing.
  bool was_failing = state_ && !state_->outcome.alerts;
  auto fetched = co_await fetch();
  Outcome outcome;
  if (fetched) {
    if (was_failing) {
      NOLT_LOG(info, kTarget, "alert proxy: Prometheus fetch succeeded again", {"url", url_});
    }
    outcome.alerts = std::move(*fetched);
  } else if (!was_failing) {
    NOLT_LOG(warn, kTarget, "alert proxy: Prometheus fetch failed; answering 503 until it recovers",
             {"url", url_}, {"error", fetched.error().to_string()});
  }
  // The clock is read again so that the age counts from the end of the fetch; a fetch of 4 s does
  // not shorten the time its outcome is served.
  state_ = Stored{clock_->now(), outcome};
  co_return outcome;
}

http_transport::Router alerts_router(std::shared_ptr<AlertProxy> proxy,
                                     http_transport::OriginPolicyRef policy) {
  http_transport::Router r;
  r.route("/alerts", bhttp::verb::get,
          [proxy](http_transport::Request&) -> asio::awaitable<http_transport::Response> {
            std::vector<ServerAlert> none;
            const std::vector<ServerAlert>* list = &none;
            // Declared outside the if because list points into it until alerts_json has run.
            AlertProxy::Outcome outcome;
            if (proxy) {
              outcome = co_await proxy->serve();
              if (!outcome.alerts)
                co_return http_transport::Response::empty(bhttp::status::service_unavailable);
              list = &*outcome.alerts;
            }
            http_transport::Response answer = http_transport::Response::empty(bhttp::status::ok);
            answer.headers.set(bhttp::field::content_type, "application/json");
            answer.body = alerts_json(*list);
            co_return answer;
          });
  r.layer(http_transport::cors_layer({http_transport::origin_predicate(std::move(policy)),
                                      "GET,OPTIONS", std::nullopt, std::nullopt}));
  return r;
}

}  // namespace nolt_server::alerts
