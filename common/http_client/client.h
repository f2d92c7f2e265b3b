// A small HTTP/1.1 client on Beast: one request per connection, plain TCP or TLS verified against
// OpenSSL's default roots (so SSL_CERT_FILE and SSL_CERT_DIR are honoured).
//
//   nolt::http::Client client;
//   nolt::http::Request req{.url = base + "/api/v1/alerts", .limits = {.total = 10s}};
//   auto answer = co_await client.send(req);
//   if (!answer) ...                      // nothing of an answer arrived
//   auto body = co_await answer->read_all(1 << 20);
//
// send() returns once the answer's head has been read; the body is then read from the Response,
// whole or piece by piece. Every failure is a nolt::Error of kind ErrorKind::timeout (a limit
// passed) or ErrorKind::network (resolve, connect, TLS, reset, a malformed answer, a body cut
// short of its announced length); a URL the client cannot use is ErrorKind::other. An error from
// send() therefore always means no answer head was received.
//
// A body longer than Content-Length is never read past it; the client trusts no length beyond
// what framing requires, so callers that need an exact length check it themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"

namespace boost::asio::ssl {
class context;
}

namespace nolt::http {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Each limit that is set bounds its phase; `total` runs from send() to the last body byte read,
// and the others are cut short by it.
struct Limits {
  std::optional<Duration> connect;  // resolve, TCP connect and TLS handshake together
  std::optional<Duration> read;     // each single read or write on the socket
  std::optional<Duration> total;
};

// A request body pulled piece by piece: each call yields the next bytes, an empty view at the end.
// A view must stay valid until the next call. An error abandons the request with that error.
using BodySource = std::function<asio::awaitable<Result<std::string_view>>()>;

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https://, with path and query already percent-encoded
  Headers headers;  // sent as given; Host, Content-Length and Connection are added by the client
  // The body: `body` unless `source` is set. With `source`, `content_length` is sent when known,
  // and the body is sent chunked when it is not.
  std::string body;
  BodySource source;
  std::optional<uint64_t> content_length;
  Limits limits;
};

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();  // closes the connection, whether or not the body was read

  unsigned status() const;
  std::string_view reason() const;
  // The first header of that name (case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  const Headers& headers() const;
  std::optional<uint64_t> content_length() const;

  // Appends the next piece of the body to `out`; false once the body has ended (the last piece may
  // come with that false).
  asio::awaitable<Result<bool>> read_some(std::string& out);
  // The rest of the body; fails once it grows beyond max_bytes.
  asio::awaitable<Result<std::string>> read_all(size_t max_bytes);

  struct State;

 private:
  friend class Client;
  explicit Response(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Cheap to copy: copies share one TLS context, whose roots are read when it is made. The sockets
// of a request live on the executor of the coroutine that sends it.
class Client {
 public:
  Client();
  // A client whose only trust anchors are the PEM certificates given (no platform roots); an error
  // when the text holds none or one does not parse.
  static Result<Client> trusting_only(std::string_view pem);

  // `request` must live until the send has been awaited. Name it rather than passing a braced
  // temporary: g++ 12 destroys a braced temporary inside a co_await expression twice.
  asio::awaitable<Result<Response>> send(const Request& request) const;

 private:
  explicit Client(std::shared_ptr<asio::ssl::context> tls) : tls_(std::move(tls)) {}
  std::shared_ptr<asio::ssl::context> tls_;
};

}  // namespace nolt::http
