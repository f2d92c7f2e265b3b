/*
 * Builds the wrappers that run around request handlers. A Layer receives the request and the next
 * handler, and may change the request first, edit the response afterwards, or answer without
 * calling next at all. Settings are captured when the layer is built and serve all its requests.
 * buffered and streamed wrap the handler itself and turn body errors into answers before it
 * starts. media_body_limit only sets a field on the request, so it has to run before anything
 * reads the body.
 */
#include "nolt-server/src/http_transport/layers.h"

#include <algorithm>

namespace nolt_server::http_transport {
namespace {

bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

}  // namespace

Response no_store_refusal(Response refusal) {
  // set replaces a cache-control value the refusal may already carry.
  refusal.headers.set(bhttp::field::cache_control, "private, no-store");
  return refusal;
}

Layer secure_response_headers(local::ActivityTrackerRef tracker) {
  return [tracker = std::move(tracker)](Request& req, const Handler& next) -> asio::awaitable<Response> {
    Response res;
    {
      auto work = tracker->begin_work();
      res = co_await next(req);
    }  // the answer exists: the body that may follow is not work
    res.headers.set("x-content-type-options", "nosniff");
    co_return res;
  };
}

Layer media_safety_headers() {
  return [](Request& req, const Handler& next) -> asio::awaitable<Response> {
    Response res = co_await next(req);
    res.headers.set("x-content-type-options", "nosniff");
    auto type = res.headers.find(bhttp::field::content_type);
    if (type != res.headers.end()) {
      std::string lowered(type->value());
      std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // A substring search on the lowered value, so "Image/SVG+XML; charset=utf-8" matches as
      // well. The policy replaces one the handler may have set.
      if (lowered.find("image/svg+xml") != std::string::npos) {
        res.headers.set("content-security-policy", kSvgContentSecurityPolicy);
      }
    }
    co_return res;
  };
}

std::array<std::string, 2> listener_hosts(const startup::SocketAddress& address) {
  return {fmt::format("127.0.0.1:{}", address.port()), fmt::format("localhost:{}", address.port())};
}

Layer require_local_host(std::array<std::string, 2> hosts) {
  return [hosts = std::move(hosts)](Request& req, const Handler& next) -> asio::awaitable<Response> {
    auto [begin, end] = req.head.equal_range(bhttp::field::host);
    // Exactly one host field is accepted; none or several are refused, so no later reader can pick
    // a different one than was checked here.
    bool ok = begin != end && std::next(begin) == end;
    if (ok) {
      std::string_view host(begin->value().data(), begin->value().size());
      // The match is exact, port and letter case included: with port 8080, "localhost" alone and
      // "LOCALHOST:8080" are both refused.
      ok = visible_ascii(host) && std::find(hosts.begin(), hosts.end(), host) != hosts.end();
    }
    if (!ok) {
      co_return no_store_refusal(
          Response::text(bhttp::status::misdirected_request, "Host is not this local nolt listener"));
    }
    co_return co_await next(req);
  };
}

Layer cors_layer(CorsSettings settings) {
  return [s = std::move(settings)](Request& req, const Handler& next) -> asio::awaitable<Response> {
    std::optional<std::string> allow_origin;
    // Without a predicate any origin gets "*"; with one, an accepted origin is echoed back. A
    // missing or rejected origin only leaves the header out: the request still runs, and it is the
    // browser that withholds the answer from the page.
    if (!s.allow_origin) {
      allow_origin = "*";
    } else if (auto origin = req.header(bhttp::field::origin); origin && s.allow_origin(*origin)) {
      allow_origin = std::string(*origin);
    }
    auto mark = [&](Response& res) {
      if (allow_origin) res.headers.set(bhttp::field::access_control_allow_origin, *allow_origin);
      // Inserted rather than set, so a vary value from the handler survives beside it. It is added
      // for rejected origins too, because the answer differs by origin either way.
      res.headers.insert(bhttp::field::vary, kCorsVary);
    };
    // Every OPTIONS request is answered here, whether or not it is a real preflight, so an OPTIONS
    // handler behind this layer is never reached.
    if (req.head.method() == bhttp::verb::options) {
      Response res = Response::empty(bhttp::status::ok);
      mark(res);
      res.headers.set(bhttp::field::access_control_allow_methods, s.allow_methods);
      if (s.allow_headers) res.headers.set(bhttp::field::access_control_allow_headers, *s.allow_headers);
      co_return res;
    }
    Response res = co_await next(req);
    mark(res);
    if (s.expose_headers) res.headers.set(bhttp::field::access_control_expose_headers, *s.expose_headers);
    co_return res;
  };
}

Layer media_body_limit() {
  return [](Request& req, const Handler& next) -> asio::awaitable<Response> {
    req.body_limit = kMediaBodyLimit;
    co_return co_await next(req);
  };
}

Response body_error_answer(const BodyError& error) {
  if (error.kind == BodyError::length_limit) {
    return Response::text(bhttp::status::payload_too_large,
                          "Failed to buffer the request body: length limit exceeded");
  }
  return Response::text(bhttp::status::bad_request,
                        "Failed to buffer the request body: " + error.detail);
}

// Reads the whole body into memory first; the handler receives it as an owned string and is not
// called when reading fails.
Handler buffered(BufferedHandler handler) {
  return [handler = std::move(handler)](Request& req) -> asio::awaitable<Response> {
    BodyResult body = co_await req.read_body();
    if (!body) co_return body_error_answer(body.error());
    co_return co_await handler(req, std::move(*body));
  };
}

// Opening first lets a declared length over the limit be answered before the handler starts.
// Errors that appear later, such as an undeclared body growing too long, surface in the handler's
// own reads and are not mapped here.
Handler streamed(Handler handler) {
  return [handler = std::move(handler)](Request& req) -> asio::awaitable<Response> {
    auto opened = co_await req.open_body();
    if (!opened) co_return body_error_answer(opened.error());
    co_return co_await handler(req);
  };
}

}  // namespace nolt_server::http_transport
