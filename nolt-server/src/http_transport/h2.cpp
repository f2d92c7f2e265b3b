/*
 * Adapts HTTP/2 exchanges to the router's Request and Response. For each stream, serve_stream
 * builds a request whose body is pulled from the exchange on demand, awaits the router, and passes
 * the answer to send, which writes head, data and end in that order. The body limit is checked
 * first against the declared length and then against the bytes that arrive. Body reader and sender
 * work on the same exchange, which the stream's coroutine keeps alive.
 */
#include "nolt-server/src/http_transport/h2.h"

#include <algorithm>
#include <vector>

#include "common/core/log.h"
#include "common/grpc/h2_server.h"

namespace nolt_server::http_transport {
namespace {

namespace grpc = nolt::grpc;
constexpr std::string_view kH2Target = "nolt_server::http_transport";
constexpr size_t kReadChunk = 64 * 1024;

// A body that can be opened once. Opening fixes the limit, and read_some then counts received
// bytes against it; read does both steps and collects the result in one string.
class StreamBody final : public BodySource {
 public:
  explicit StreamBody(std::shared_ptr<grpc::HttpExchange> exchange) : exchange_(std::move(exchange)) {}

  asio::awaitable<BodyResult> read(size_t limit) override {
    // If the body is already open, the limit fixed then stays in force and the one passed here is
    // ignored.
    if (!opened_) {
      NOLT_CO_CHECK(open(limit));
    }
    std::string body;
    std::vector<char> chunk(kReadChunk);
    for (;;) {
      NOLT_CO_LET(n, read_some(chunk));
      if (n == 0) co_return body;
      body.append(chunk.data(), n);
    }
  }

  asio::awaitable<std::expected<void, BodyError>> open(size_t limit) override {
    if (opened_) co_return std::unexpected(BodyError{BodyError::io, "body already read"});
    // Set before the length check, so a body refused for its declared length cannot be opened
    // again with a larger limit.
    opened_ = true;
    if (const std::string* len = grpc::find_header(exchange_->head().headers, "content-length")) {
      uint64_t n = 0;
      bool digits = !len->empty() && std::all_of(len->begin(), len->end(), [](char c) { return c >= '0' && c <= '9'; });
      // Up to 19 digits fit in 64 bits, so stoull cannot overflow; 20 or more count as over the
      // limit without being parsed. A value that is not all digits is ignored here, and the count
      // in read_some decides.
      if (digits && len->size() < 20) n = std::stoull(*len);
      if (digits && (len->size() >= 20 || n > limit)) {
        co_return std::unexpected(BodyError{BodyError::length_limit, "length limit exceeded"});
      }
    }
    limit_ = limit;
    co_return std::expected<void, BodyError>{};
  }

  // With a limit of 10 and 8 bytes received, at most 10 - 8 + 1 = 3 bytes are requested, and an
  // eleventh byte trips the check. The inner min keeps the subtraction from wrapping once the
  // limit has been passed. A result of 0 marks the end of the body.
  asio::awaitable<BodyPiece> read_some(std::span<char> into) override {
    if (!opened_) co_return std::unexpected(BodyError{BodyError::io, "body not open"});
    // One byte beyond the limit is enough to know it was passed.
    size_t room = std::min(into.size(), limit_ - std::min(limit_, received_) + 1);
    auto n = co_await exchange_->read(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(into.data()), room), 1);
    if (!n) co_return std::unexpected(BodyError{BodyError::io, n.error().message});
    received_ += *n;
    if (received_ > limit_) {
      co_return std::unexpected(BodyError{BodyError::length_limit, "length limit exceeded"});
    }
    co_return *n;
  }

 private:
  std::shared_ptr<grpc::HttpExchange> exchange_;
  bool opened_ = false;
  size_t limit_ = 0;
  size_t received_ = 0;
};

grpc::Metadata answer_headers(const bhttp::fields& fields) {
  grpc::Metadata out;
  for (const auto& f : fields) {
    std::string name(f.name_string());
    // HTTP/2 requires lowercase field names, and the comparisons below rely on it too.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Hop-by-hop fields have no place in HTTP/2; the length is set from the body below.
    if (name == "connection" || name == "transfer-encoding" || name == "keep-alive" ||
        name == "content-length") {
      continue;
    }
    out.emplace_back(std::move(name), std::string(f.value()));
  }
  return out;
}

asio::awaitable<void> send(grpc::HttpExchange& exchange, Response res, bool head_only) {
  int status = static_cast<int>(res.status);
  grpc::Metadata headers = answer_headers(res.headers);
  std::optional<grpc::Buffer> whole;
  // Text and span bodies are copied into one buffer. Only when neither is present is the stream
  // alternative taken, since std::get throws on a mismatch.
  if (auto* text = std::get_if<std::string>(&res.body)) whole = grpc::Buffer::copy_of(*text);
  if (auto* bytes = std::get_if<std::span<const char>>(&res.body)) {
    whole = grpc::Buffer::copy_of(std::string_view(bytes->data(), bytes->size()));
  }
  auto stream = whole ? nullptr : std::get<std::shared_ptr<BodyStream>>(res.body);
  if (whole) headers.emplace_back("content-length", std::to_string(whole->size()));
  if (stream && stream->size()) headers.emplace_back("content-length", std::to_string(*stream->size()));
  // A HEAD answer still announces the length its body would have, but no data follows. An empty
  // text or span body also finishes with the head, while an empty stream is only discovered in the
  // loop below.
  bool no_body = head_only || (whole && whole->empty());
  if (!co_await exchange.send_head(status, std::move(headers), no_body) || no_body) co_return;
  if (whole) {
    if (co_await exchange.send_data(std::move(*whole))) co_await exchange.end();
    co_return;
  }
  for (;;) {
    auto piece = co_await stream->next();
    if (!piece) {
      NOLT_LOG(warn, kH2Target, "response body failed", {"error", piece.error().to_string()});
      co_return;  // the stream is reset when the exchange goes without an end
    }
    // An empty optional is the regular end of the stream, as opposed to the error handled above,
    // and leads to the closing end().
    if (!*piece) break;
    if (!co_await exchange.send_data(grpc::Buffer::copy_of(**piece))) co_return;
  }
  co_await exchange.end();
}

asio::awaitable<void> serve_stream(RouterRef router, std::shared_ptr<grpc::HttpExchange> exchange) {
  const grpc::RequestHead& head = exchange->head();
  Request req;
  req.head.method_string(head.method);
  req.head.target(head.target);
  req.head.version(20);
  // insert keeps repeated fields as separate entries. The set below replaces any host field copied
  // here, which leaves a single one, as require_local_host demands.
  for (const auto& [name, value] : head.headers) req.head.insert(name, value);
  // HTTP/2 carries the host as ":authority"; the host checks read the host field.
  if (!head.authority.empty()) req.head.set(bhttp::field::host, head.authority);
  // Lives in this frame while the request holds only a bare pointer to it, so handlers may read
  // the body only while they are being awaited here.
  StreamBody body(exchange);
  req.body = &body;
  Response res;
  // Nothing has been sent yet, so an exception can still become a clean 500. The send stays
  // outside the try because by then a head may already be out.
  try {
    res = co_await router->handle(req);
  } catch (const std::exception& e) {
    NOLT_LOG(error, kH2Target, "request handler failed", {"error", e.what()}, {"path", req.path()});
    res = Response::empty(bhttp::status::internal_server_error);
  }
  // HTTP/2 has no upgrade: a websocket request over it is no valid handshake and is refused
  // the way the websocket library refuses one over HTTP/1.1.
  if (res.status == bhttp::status::switching_protocols) {
    res = Response::empty(bhttp::status::bad_request);
  }
  co_await send(*exchange, std::move(res), req.head.method() == bhttp::verb::head);
}

}  // namespace

void serve_http2_connection(grpc::Socket socket, RouterRef router,
                            std::span<const std::uint8_t> initial) {
  // One handler serves the whole connection. Each call copies the router reference into the
  // stream's own coroutine.
  auto handler = std::make_shared<const grpc::ExchangeHandler>(
      [router = std::move(router)](std::shared_ptr<grpc::HttpExchange> exchange) {
        return serve_stream(router, std::move(exchange));
      });
  grpc::serve_http2(std::move(socket), grpc::H2Settings{}, std::move(handler), grpc::CallExtensions{},
                    initial);
}

}  // namespace nolt_server::http_transport
