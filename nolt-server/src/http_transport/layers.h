// The layers the HTTP routers put around their routes.
//
// - secure_response_headers: counts the request as in-flight work until its answer head exists
//   and sets "x-content-type-options" "nosniff" on every answer.
// - require_local_host: a local TCP listener serves only requests whose single "host" header is
//   exactly one of its two loopback names; others get 421 and reach nothing further.
// - cors_layer: answers every OPTIONS request as a preflight and marks other answers; it never
//   refuses anything, an origin it does not grant only lacks "access-control-allow-origin".
// - media_body_limit: raises the body limit of the routes it covers to 256 MiB.
// - media_safety_headers: media answers are never sniffed ("x-content-type-options" "nosniff"),
//   and an SVG answer gets a sandboxing content security policy, so a script inside an uploaded
//   image never runs in the origin that serves it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "nolt-server/src/http_transport/message.h"
#include "nolt-server/src/http_transport/origin_policy.h"
#include "nolt-server/src/local/activity.h"
#include "nolt-server/src/startup/listener_settings.h"

namespace nolt_server::http_transport {

inline constexpr size_t kMediaBodyLimit = 268435456;
inline constexpr std::string_view kCorsVary =
    "origin, access-control-request-method, access-control-request-headers";

// Adds "cache-control" "private, no-store" to a refusal.
Response no_store_refusal(Response refusal);

Layer secure_response_headers(local::ActivityTrackerRef tracker);

// "127.0.0.1:{port}" and "localhost:{port}" for the listener's configured address.
std::array<std::string, 2> listener_hosts(const startup::SocketAddress& address);
Layer require_local_host(std::array<std::string, 2> hosts);

struct CorsSettings {
  OriginPredicate allow_origin;               // null: "*" on every answer
  std::string allow_methods;                  // preflight answers
  std::optional<std::string> allow_headers;   // preflight answers
  std::optional<std::string> expose_headers;  // other answers
};
Layer cors_layer(CorsSettings settings);

Layer media_body_limit();

inline constexpr std::string_view kSvgContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; sandbox";
Layer media_safety_headers();

// A handler that gets the whole body, read through the request's body limit; a body over the
// limit is answered 413 "Failed to buffer the request body: length limit exceeded" before the
// handler runs.
using BufferedHandler = std::function<asio::awaitable<Response>(Request&, std::string body)>;
Handler buffered(BufferedHandler handler);

// The answer to a body that could not be read: 413 over the limit, 400 otherwise.
Response body_error_answer(const BodyError& error);

// A handler that reads the body itself, piece by piece (Request::read_body_some), once the body
// is open: a body announced over the limit is answered as `buffered` does before the handler
// runs. One found over the limit while it is read is the handler's to answer (body_error_answer).
Handler streamed(Handler handler);

}  // namespace nolt_server::http_transport
