// The alert proxy of hosted mode: GET /alerts answers the user-facing firing alerts of an outside
// Prometheus server. Fetches are serialised by an asynchronous mutex held across the fetch, and
// an outcome (a list or a failure) is served while fewer than 10 whole seconds have passed since
// its fetch, so concurrent requests after expiry make one fetch. An outage logs one warning on
// the way in and one notice on recovery; a failure reaches the client only as 503 with an empty
// body. Log target "nolt_server::alerts".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/clock.h"
#include "common/async/mutex.h"
#include "common/http_client/client.h"
#include "nolt-server/src/alerts/prometheus_alerts.h"
#include "nolt-server/src/http_transport/origin_policy.h"
#include "nolt-server/src/http_transport/router.h"

namespace nolt_server::alerts {

namespace asio = boost::asio;

// Reads NOLT_PROMETHEUS_URL (unset: no proxy). The base URL must parse, carry no userinfo, be
// http or https, and have no query or fragment; its path loses trailing slashes and gains
// "/api/v1/alerts".
class AlertProxy;
nolt::Result<std::shared_ptr<AlertProxy>> load_alert_proxy_config();
// The checks and the fetch URL of one base URL; `setting` names it in the errors.
nolt::Result<std::string> alert_fetch_url(std::string_view setting, std::string_view base);

class AlertProxy {
 public:
  // One fetch, the way serve() makes it: the list, or the failure's text.
  struct Outcome {
    std::optional<std::vector<ServerAlert>> alerts;  // none: the fetch failed
  };

  AlertProxy(std::string fetch_url,
             std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock(),
             nolt::async::Clock::duration timeout = std::chrono::seconds(5));

  const std::string& url() const { return url_; }
  asio::awaitable<Outcome> serve();

 private:
  asio::awaitable<nolt::Result<std::vector<ServerAlert>>> fetch() const;

  struct Stored {
    nolt::async::Clock::time_point at;
    Outcome outcome;
  };

  std::string url_;
  std::shared_ptr<const nolt::async::Clock> clock_;
  nolt::async::Clock::duration timeout_;
  nolt::http::Client client_;
  nolt::async::Mutex mutex_;
  std::optional<Stored> state_;  // guarded by mutex_
};

// GET /alerts (200 with the JSON list, [] without a proxy; 503 with an empty body while the fetch
// fails), behind its own cross-origin layer for the browser origin policy.
http_transport::Router alerts_router(std::shared_ptr<AlertProxy> proxy,
                                     http_transport::OriginPolicyRef policy);

}  // namespace nolt_server::alerts
