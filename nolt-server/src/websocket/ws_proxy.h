// The dashboard websocket channel: the browser sends request frames (id, method path, protobuf
// request) over one websocket and gets answer frames with the same id, interleaved with version
// pushes (id 0). See ws_proxy_frame.h for the bytes and ws_push.h for the pushes.
//
// ws_upgrade judges an upgrade request (origin policy; in local mode the Origin header is
// required) and either refuses it with an HTTP answer or hands back the acceptance, which the
// router runs on the connection. A session runs a connection task, a writer task (the only user
// of the sending half, fed by a queue of 256 frames) and at most 64 request tasks; in local mode
// it pings every 20 s and ends after 60 s without an inbound message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/async/clock.h"
#include "nolt-server/src/http_transport/origin_policy.h"
#include "nolt-server/src/local/activity.h"
#include "nolt-server/src/websocket/ws_push.h"

namespace nolt_server::websocket {

// Runs one proxied request and gives its answer frame (ws_dispatch over the service).
using WsDispatch = std::function<boost::asio::awaitable<std::string>(
    std::uint32_t id, std::string_view path, std::string_view body)>;

struct WsProxyState {
  WsDispatch dispatch;
  VersionSender push_channel;  // ws_push_channel, held by ServiceState
  std::shared_ptr<const http_transport::BrowserOriginPolicy> origin_policy;
  // Present on the local dashboard listener only ("local mode"): the Origin header is required,
  // refusals are not stored, connections count as frontend connections, and silent browsers are
  // pinged and dropped. Hosted connections are counted in no tracker.
  local::ActivityTrackerRef tracker;
};

// The connection's timing and the clock it is measured on; tests drive a manual clock.
struct WsTiming {
  std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock();
  std::chrono::milliseconds push_interval{1000};
  std::chrono::milliseconds ping_interval{20000};
  std::chrono::milliseconds idle_deadline{60000};
  std::chrono::milliseconds writer_drain{5000};
  // Called on the connection's strand each time it has taken a version change (or a lag) from
  // the push channel; lets a test on a manual clock move time only once the changes are in.
  std::function<void()> on_push_taken;
};

inline constexpr std::size_t kWsMaxMessage = 4194304;
inline constexpr std::size_t kWsOutgoingFrames = 256;
inline constexpr std::size_t kWsRequestTasks = 64;

using HttpRequestHead = boost::beast::http::request_header<>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;
using HttpAnswer = boost::beast::http::response<boost::beast::http::string_body>;

// An accepted upgrade: answers 101 on the connection (with `extra_headers` added, as the
// router's layers put them on the answer) and runs the session until the connection ends.
class WsAcceptance {
 public:
  boost::asio::awaitable<void> run(boost::beast::tcp_stream stream, UpgradeRequest request,
                                   boost::beast::http::fields extra_headers = {}) &&;

 private:
  friend std::variant<HttpAnswer, WsAcceptance> ws_upgrade(const WsProxyState&,
                                                           const HttpRequestHead&, const WsTiming&);
  WsAcceptance(const WsProxyState& state, const WsTiming& timing)
      : state_(state), timing_(timing) {}
  WsProxyState state_;
  WsTiming timing_;
};

// A refusal (403 "WebSocket origin is not allowed") or the acceptance. Requests that are no
// valid websocket upgrade are accepted here and refused by the websocket library in run().
std::variant<HttpAnswer, WsAcceptance> ws_upgrade(const WsProxyState& state,
                                                  const HttpRequestHead& request,
                                                  const WsTiming& timing = {});

}  // namespace nolt_server::websocket
