#include "common/http_client/client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include "common/async/http_read.h"

namespace nolt::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr size_t kPieceBytes = 64 * 1024;

struct Target {
  bool https = false;
  std::string host;  // for resolving, without IPv6 brackets
  bool host_is_ip = false;
  std::string port;
  std::string authority;  // the Host header
  std::string resource;   // path and query
};

Result<Target> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("invalid URL {}: {}", url, parsed.error().message());
  Target t;
  if (parsed->scheme_id() == boost::urls::scheme::https) {
    t.https = true;
  } else if (parsed->scheme_id() != boost::urls::scheme::http) {
    return fail("invalid URL {}: the scheme is neither http nor https", url);
  }
  t.host = std::string(parsed->host_address());
  if (t.host.empty()) return fail("invalid URL {}: no host", url);
  t.host_is_ip = parsed->host_type() == boost::urls::host_type::ipv4 ||
                 parsed->host_type() == boost::urls::host_type::ipv6;
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.https ? "443" : "80");
  t.authority = std::string(parsed->encoded_host_and_port());
  t.resource = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) t.resource += "?" + std::string(parsed->encoded_query());
  return t;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != s.npos) {
      return false;
    }
  }
  return true;
}

bool is_field_value(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

Result<std::string> request_head(const Request& req, const Target& t, bool chunked,
                                 std::optional<uint64_t> length) {
  if (!is_token(req.method)) return fail("invalid HTTP method {:?}", req.method);
  std::string head =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, t.resource, t.authority);
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name) || !is_field_value(value)) {
      return fail("invalid HTTP header {:?}", name);
    }
    fmt::format_to(std::back_inserter(head), "{}: {}\r\n", name, value);
  }
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (length) {
    fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", *length);
  }
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

struct Response::State {
  using Plain = beast::tcp_stream;
  using Tls = beast::ssl_stream<beast::tcp_stream>;

  std::variant<std::monostate, Plain, Tls> stream;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  Headers headers;
  std::optional<Clock::time_point> end;  // the total limit
  std::optional<Duration> per_op;
  bool done = false;

  beast::tcp_stream& lowest() {
    if (auto* s = std::get_if<Plain>(&stream)) return *s;
    return beast::get_lowest_layer(std::get<Tls>(stream));
  }

  // Arms the socket's timer for the next operation: the nearer of its own limit and the total.
  void arm(std::optional<Duration> op) {
    std::optional<Clock::time_point> at;
    if (op) at = Clock::now() + *op;
    if (end && (!at || *end < *at)) at = end;
    if (at) {
      lowest().expires_at(*at);
    } else {
      lowest().expires_never();
    }
  }

  Error io_error(std::string_view what, const error_code& ec) const {
    if (ec == beast::error::timeout) {
      bool total = end && Clock::now() >= *end;
      return Error(fmt::format("{}: timed out{}", what, total ? " (request time limit)" : ""),
                   ErrorKind::timeout);
    }
    if (ec == bhttp::error::partial_message) {
      return Error(fmt::format("{}: connection closed before the body ended", what),
                   ErrorKind::network);
    }
    if (ec == bhttp::error::end_of_stream) {
      return Error(fmt::format("{}: connection closed before an answer", what), ErrorKind::network);
    }
    return Error(fmt::format("{}: {}", what, ec.message()), ErrorKind::network);
  }

  template <typename Op>
  asio::awaitable<error_code> on_stream(Op op) {
    if (auto* s = std::get_if<Plain>(&stream)) co_return co_await op(*s);
    co_return co_await op(std::get<Tls>(stream));
  }

  asio::awaitable<Result<void>> write(asio::const_buffer piece) {
    arm(per_op);
    error_code ec = co_await on_stream([&](auto& s) -> asio::awaitable<error_code> {
      auto [e, n] = co_await asio::async_write(s, piece, asio::as_tuple(asio::use_awaitable));
      co_return e;
    });
    if (ec) co_return std::unexpected(io_error("sending the request", ec));
    co_return Result<void>{};
  }
};

namespace {

asio::awaitable<Result<void>> connect(Response::State& st, const Target& t, asio::ssl::context* tls,
                                      std::optional<Duration> limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  std::optional<Clock::time_point> at;
  if (limit) at = Clock::now() + *limit;
  if (st.end && (!at || *st.end < *at)) at = st.end;

  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor);
  timer.expires_at(at.value_or(Clock::time_point::max()));
  auto resolved =
      co_await (resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (resolved.index() == 1) {
    co_return std::unexpected(
        Error(fmt::format("resolving {}: timed out", t.host), ErrorKind::timeout));
  }
  auto [rec, results] = std::get<0>(std::move(resolved));
  if (rec) {
    co_return std::unexpected(
        Error(fmt::format("resolving {}: {}", t.host, rec.message()), ErrorKind::network));
  }

  beast::tcp_stream plain(executor);
  if (at) {
    plain.expires_at(*at);
  }
  auto [cec, ep] = co_await plain.async_connect(results, asio::as_tuple(asio::use_awaitable));
  std::string where = fmt::format("connecting to {}:{}", t.host, t.port);
  if (cec) {
    st.stream.emplace<Response::State::Plain>(std::move(plain));
    co_return std::unexpected(st.io_error(where, cec));
  }
  error_code ignored;
  plain.socket().set_option(tcp::no_delay(true), ignored);
  if (!t.https) {
    st.stream.emplace<Response::State::Plain>(std::move(plain));
    co_return Result<void>{};
  }

  Response::State::Tls stream(std::move(plain), *tls);
  SSL* ssl = stream.native_handle();
  bool named = t.host_is_ip
                   ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str()) == 1
                   : SSL_set_tlsext_host_name(ssl, t.host.c_str()) == 1 &&
                         SSL_set1_host(ssl, t.host.c_str()) == 1;
  if (!named) co_return fail("TLS: cannot set the verified host name {}", t.host);
  stream.set_verify_mode(asio::ssl::verify_peer);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                               asio::as_tuple(asio::use_awaitable));
  st.stream.emplace<Response::State::Tls>(std::move(stream));
  if (hec)
    co_return std::unexpected(st.io_error(fmt::format("TLS handshake with {}", t.host), hec));
  co_return Result<void>{};
}

std::string chunk_head(size_t n) {
  return fmt::format("{:x}\r\n", n);
}

}  // namespace

Client::Client() : tls_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client)) {
  error_code ignored;  // without roots every handshake fails, which says more than failing here
  tls_->set_default_verify_paths(ignored);
}

Result<Client> Client::trusting_only(std::string_view pem) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string_view::npos) {
    return fail("no PEM certificate found");
  }
  tls->add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
  if (ec) return fail("parse PEM certificate: {}", ec.message());
  return Client(std::move(tls));
}

asio::awaitable<Result<Response>> Client::send(const Request& req) const {
  auto target = NOLT_CO_TRY(parse_target(req.url));

  auto st = std::make_unique<Response::State>();
  st->buffer.reserve(65536);  // Beast reads at most the free capacity (512 bytes at least) a call
  if (req.limits.total) st->end = Clock::now() + *req.limits.total;
  st->per_op = req.limits.read;

  bool streamed = static_cast<bool>(req.source);
  bool chunked = streamed && !req.content_length;
  std::optional<uint64_t> length = streamed ? req.content_length : std::optional<uint64_t>();
  if (!streamed && (!req.body.empty() || (req.method != "GET" && req.method != "HEAD"))) {
    length = req.body.size();
  }
  auto head = NOLT_CO_TRY(request_head(req, target, chunked, length));

  NOLT_CO_CHECK(connect(*st, target, tls_.get(), req.limits.connect));

  if (!streamed) head.append(req.body);
  NOLT_CO_CHECK(st->write(asio::buffer(head)));
  if (streamed) {
    uint64_t total = 0;
    while (true) {
      auto piece = co_await req.source();
      if (!piece) co_return std::unexpected(std::move(piece).error().context("request body"));
      total += piece->size();
      if (length && total > *length) {
        co_return fail("request body longer than its Content-Length {}", *length);
      }
      if (chunked) {
        std::string h = piece->empty() ? std::string("0\r\n\r\n") : chunk_head(piece->size());
        NOLT_CO_CHECK(st->write(asio::buffer(h)));
      }
      if (piece->empty()) break;
      auto r = co_await st->write(asio::buffer(piece->data(), piece->size()));
      if (r && chunked) r = co_await st->write(asio::buffer("\r\n", 2));
      if (!r) co_return std::unexpected(std::move(r).error());
    }
    if (length && total != *length) {
      co_return fail("request body shorter than its Content-Length {}", *length);
    }
  }

  st->parser.body_limit(boost::none);
  st->parser.skip(req.method == "HEAD");
  st->arm(st->per_op);
  error_code ec = co_await st->on_stream([&](auto& s) -> asio::awaitable<error_code> {
    auto [e, n] = co_await nolt::async::read_http_header(s, st->buffer, st->parser);
    co_return e;
  });
  if (ec) co_return std::unexpected(st->io_error("reading the answer", ec));
  for (const auto& field : st->parser.get()) {
    st->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  st->done = st->parser.is_done();
  co_return Response(std::move(st));
}

Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

unsigned Response::status() const {
  return state_->parser.get().result_int();
}
std::string_view Response::reason() const {
  return state_->parser.get().reason();
}
const Headers& Response::headers() const {
  return state_->headers;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  auto it = state_->parser.get().find(name);
  if (it == state_->parser.get().end()) return std::nullopt;
  return std::string_view(it->value());
}

std::optional<uint64_t> Response::content_length() const {
  auto n = state_->parser.content_length();
  if (!n) return std::nullopt;
  return *n;
}

asio::awaitable<Result<bool>> Response::read_some(std::string& out) {
  State& st = *state_;
  if (st.done) co_return false;
  size_t old = out.size();
  out.resize(old + kPieceBytes);
  auto& body = st.parser.get().body();
  body.data = out.data() + old;
  body.size = kPieceBytes;
  st.arm(st.per_op);
  error_code ec = co_await st.on_stream([&](auto& s) -> asio::awaitable<error_code> {
    auto [e, n] = co_await nolt::async::read_http_some(s, st.buffer, st.parser);
    co_return e;
  });
  out.resize(old + kPieceBytes - body.size);
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) co_return std::unexpected(st.io_error("reading the answer body", ec));
  st.done = st.parser.is_done();
  co_return !st.done;
}

asio::awaitable<Result<std::string>> Response::read_all(size_t max_bytes) {
  std::string body;
  while (true) {
    NOLT_CO_LET(more, read_some(body));
    if (body.size() > max_bytes) {
      co_return fail("the answer body is longer than {} bytes", max_bytes);
    }
    if (!more) co_return body;
  }
}

}  // namespace nolt::http
