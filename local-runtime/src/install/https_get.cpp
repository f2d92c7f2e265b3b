/*
 * Performs an HTTPS GET with Boost.Beast and hands back the body as a stream of chunks. https_get
 * builds one TLS context, then loops: https_target checks and splits the URL, and one_hop
 * resolves, connects, verifies the peer, sends the request and reads the headers. A hop ends in
 * either a redirect, which is resolved into the next URL, or a Response that takes over the
 * connection, the parser and any bytes read beyond the headers. Response then serves the body on
 * demand, with a fresh time limit for each wait.
 */
#include "local-runtime/src/install/https_get.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <tuple>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>

#include "common/async/http_read.h"

namespace nolt_local::install {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using nolt::Error;
using nolt::ErrorKind;
using nolt::Result;
using Stream = beast::ssl_stream<beast::tcp_stream>;

constexpr size_t kChunkBytes = 256 * 1024;

// Timeouts get their own error kind so that callers can tell a stall from other network faults
// without reading the text.
std::unexpected<Error> phase_failed(std::string_view phase, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) {
    return std::unexpected(Error(fmt::format("{} timed out", phase), ErrorKind::timeout));
  }
  return std::unexpected(Error(fmt::format("{}: {}", phase, ec.message()), ErrorKind::network));
}

// A context whose only trust anchors are the given certificates.
Result<std::shared_ptr<asio::ssl::context>> client_context(std::string_view roots_pem) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nolt::fail("TLS: cannot make a certificate store");
  SSL_CTX_set_cert_store(ctx->native_handle(), store);  // owned by the context from here
  BIO* bio = BIO_new_mem_buf(roots_pem.data(), static_cast<int>(roots_pem.size()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference to the certificate, so the loop frees its copy whether or
    // not the add succeeded.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  // The PEM loop ends by failing to find another certificate, which leaves an entry in OpenSSL's
  // error queue; a later TLS call could report it as its own.
  ERR_clear_error();
  if (added == 0) return nolt::fail("TLS: no root certificates are built in");
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

struct Target {
  std::string host;
  std::string port;
  std::string host_header;
  std::string path;  // path and query
};

Result<Target> https_target(const urls::url_view& url) {
  if (url.scheme_id() != urls::scheme::https) {
    return nolt::fail("refusing non-HTTPS URL {}", std::string(url.buffer()));
  }
  if (url.host().empty()) return nolt::fail("URL has no host");
  Target t;
  t.host = url.host_type() == urls::host_type::ipv6 ? std::string(url.encoded_host_address())
                                                    : std::string(url.host_address());
  if (t.host.starts_with('[')) t.host = t.host.substr(1, t.host.size() - 2);
  t.port = url.has_port() ? std::string(url.port()) : "443";
  t.host_header = std::string(url.encoded_host_and_port());
  t.path = url.encoded_target().empty() ? "/" : std::string(url.encoded_target());
  if (!t.path.starts_with('/')) t.path.insert(0, "/");
  return t;
}

// Owns the connection for as long as the body is being read. Chunks are views into `chunk_`, which
// the next read overwrites, so a caller must finish with one before asking for another.
class Response final : public HttpsResponse {
 public:
  Response(std::unique_ptr<Stream> stream, beast::flat_buffer buffer,
           std::unique_ptr<http::response_parser<http::buffer_body>> parser,
           std::chrono::steady_clock::duration chunk_timeout)
      : stream_(std::move(stream)),
        buffer_(std::move(buffer)),
        parser_(std::move(parser)),
        chunk_timeout_(chunk_timeout),
        chunk_(kChunkBytes) {}

  std::optional<uint64_t> content_length() const override {
    if (parser_->chunked()) return std::nullopt;
    auto len = parser_->content_length();
    if (!len) return std::nullopt;
    return *len;
  }

  asio::awaitable<Result<std::string_view>> next_chunk() override {
    // A stated length takes the direct path. Chunked bodies, and those that end when the
    // connection closes, go through the parser.
    if (auto length = content_length()) co_return co_await next_sized_chunk(*length);
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = chunk_.data();
      body.size = chunk_.size();
      // The limit is renewed for each read, so it bounds a stall and not the whole transfer.
      beast::get_lowest_layer(*stream_).expires_after(chunk_timeout_);
      auto [ec, consumed] = co_await nolt::async::read_http_some(*stream_, buffer_, *parser_);
      // need_buffer only says that the output buffer is full, which is the normal way for a large
      // body to arrive.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return read_failed(ec);
      size_t got = chunk_.size() - body.size;
      // A read may consume only framing and yield no body bytes. The loop then goes on, because an
      // empty view would tell the caller that the body has ended.
      if (got > 0) co_return std::string_view(chunk_.data(), got);
    }
    co_return std::string_view();
  }

 private:
  static std::unexpected<Error> read_failed(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) {
      return std::unexpected(Error("body read timed out", ErrorKind::timeout));
    }
    return std::unexpected(Error(ec.message(), ErrorKind::network));
  }

  bool more_ready() {
    // Bytes already decrypted inside OpenSSL are not visible on the socket, so both places are
    // asked.
    if (SSL_pending(stream_->native_handle()) > 0) return true;
    boost::system::error_code ec;
    return beast::get_lowest_layer(*stream_).socket().available(ec) > 0 && !ec;
  }

  // A body framed by Content-Length is read straight from the stream: the parser would hand it
  // out in pieces far smaller than a TLS record. Nothing past the stated length is read.
  asio::awaitable<Result<std::string_view>> next_sized_chunk(uint64_t length) {
    // With a length of 600000 and a full 262144-byte buffer each time, the chunks are 262144,
    // 262144 and 75712, and then an empty view marks the end.
    uint64_t left = length - delivered_;
    if (left == 0) co_return std::string_view();
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk_.size()));
    size_t got = 0;
    // Body bytes that arrived together with the headers are in `buffer_` and must go out before
    // the stream is read again, or the body would be out of order.
    if (buffer_.size() > 0) {
      got = asio::buffer_copy(asio::buffer(chunk_.data(), want), buffer_.data());
      buffer_.consume(got);
    } else {
      boost::system::error_code ec;
      beast::get_lowest_layer(*stream_).expires_after(chunk_timeout_);
      got = co_await stream_->async_read_some(asio::buffer(chunk_.data(), want),
                                              asio::redirect_error(asio::use_awaitable, ec));
      // Bytes are still owed here, so a close by the peer, orderly or not, is an error and not the
      // end of the body.
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        co_return std::unexpected(Error("partial message", ErrorKind::network));
      }
      if (ec) co_return read_failed(ec);
      // Whatever has already arrived joins this chunk, so large bodies move in large pieces.
      while (got < want && more_ready()) {
        size_t n = co_await stream_->async_read_some(asio::buffer(chunk_.data() + got, want - got),
                                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;  // the next call reports it
        got += n;
      }
    }
    delivered_ += got;
    co_return std::string_view(chunk_.data(), got);
  }

  std::unique_ptr<Stream> stream_;
  beast::flat_buffer buffer_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  std::chrono::steady_clock::duration chunk_timeout_;
  std::vector<char> chunk_;
  // Counts only the bytes handed out by next_sized_chunk, whether they came from the buffer or the
  // stream.
  uint64_t delivered_ = 0;
};

// On success one of the two is set: `location` for a redirect, otherwise `response`.
struct Hop {
  std::unique_ptr<Response> response;
  std::optional<std::string> location;  // set for a redirect
};

asio::awaitable<Result<Hop>> one_hop(const Target& t, asio::ssl::context& ctx,
                                     const HttpsOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // The name lookup shares the connect phase's limit: a resolver that never answers must not
  // hold the install locks for ever.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  asio::steady_timer lookup_limit(ex, options.hop_timeout);
  // The handler shares ownership of the resolver because it may still run after the coroutine has
  // moved on or ended. Cancelling the timer gives it an error, and it then does nothing.
  lookup_limit.async_wait([resolver](const boost::system::error_code& e) {
    if (!e) resolver->cancel();
  });
  auto results = co_await resolver->async_resolve(t.host, t.port,
                                                  asio::redirect_error(asio::use_awaitable, ec));
  // The timer's cancel shows up as operation_aborted, which is reported as a connect timeout.
  bool lookup_timed_out = ec == asio::error::operation_aborted;
  lookup_limit.cancel();
  if (lookup_timed_out) co_return phase_failed("connect", beast::error::timeout);
  if (ec) co_return phase_failed(fmt::format("resolve {}", t.host), ec);

  auto stream = std::make_unique<Stream>(ex, ctx);
  auto& lowest = beast::get_lowest_layer(*stream);
  // Each phase sets the limit anew. Lookup, connect, handshake, request and headers can each take
  // up to hop_timeout, so a whole hop may last five times as long.
  lowest.expires_after(options.hop_timeout);
  co_await lowest.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return phase_failed("connect", ec);

  SSL* ssl = stream->native_handle();
  boost::system::error_code addr_ec;
  asio::ip::make_address(t.host, addr_ec);
  bool is_ip = !addr_ec;
  // An address is matched against the certificate's IP entries and sends no server name, since
  // that extension carries only DNS names. Either check has to be set before the handshake, where
  // the verification happens.
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
  } else if (!SSL_set_tlsext_host_name(ssl, t.host.c_str()) ||
             !SSL_set1_host(ssl, t.host.c_str())) {
    co_return nolt::fail("TLS: cannot set the verified host name");
  }
  lowest.expires_after(options.hop_timeout);
  co_await stream->async_handshake(asio::ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return phase_failed("TLS handshake", ec);

  http::request<http::empty_body> req{http::verb::get, t.path, 11};
  req.set(http::field::host, t.host_header);
  req.set(http::field::user_agent, kUserAgent);
  req.set(http::field::accept, "*/*");
  lowest.expires_after(options.hop_timeout);
  co_await http::async_write(*stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return phase_failed("request write", ec);

  beast::flat_buffer buffer;
  auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
  // Beast limits response bodies by default, and archives can be larger; the size is held by the
  // reader of the body instead.
  parser->body_limit(boost::none);
  lowest.expires_after(options.hop_timeout);
  std::tie(ec, std::ignore) = co_await nolt::async::read_http_header(*stream, buffer, *parser);
  if (ec) co_return phase_failed("response headers", ec);
  // The header limit must not run on while the caller is between reads; Response sets its own
  // before it waits.
  lowest.expires_never();

  unsigned status = parser->get().result_int();
  Hop hop;
  // 304 is left out because it does not point to another address.
  if (status >= 300 && status < 400 && status != 304) {
    auto it = parser->get().find(http::field::location);
    if (it == parser->get().end()) {
      co_return nolt::fail("HTTP status {} without a Location", status);
    }
    hop.location = std::string(it->value());
    co_return hop;
  }
  if (status >= 400 && status < 600) {
    co_return nolt::fail("HTTP status {} {}", status, std::string(parser->get().reason()));
  }
  // `buffer` moves along with the stream because it may already hold the start of the body.
  hop.response = std::make_unique<Response>(std::move(stream), std::move(buffer), std::move(parser),
                                            options.chunk_timeout);
  co_return hop;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<HttpsResponse>>> https_get(std::string url,
                                                                  HttpsOptions options) {
  // The context may go away when this function returns: OpenSSL's connection object holds its own
  // reference to it.
  auto ctx = NOLT_CO_TRY(client_context(options.roots_pem));
  auto parsed = urls::parse_uri(url);
  if (!parsed) co_return nolt::fail("invalid URL {}", url);
  urls::url current(*parsed);
  for (int redirects = 0;; ++redirects) {
    // The scheme is checked on each round, so a redirect to plain HTTP is refused like a plain
    // HTTP start URL.
    auto target = NOLT_CO_TRY(https_target(current));
    NOLT_CO_LET(hop, one_hop(target, *ctx, options));
    if (!hop.location) co_return std::unique_ptr<HttpsResponse>(std::move(hop.response));
    // The test comes after the hop, so kMaxRedirects redirects are followed and the next one
    // fails; with a limit of 2, the third request may still answer with a body.
    if (redirects == kMaxRedirects) co_return nolt::fail("too many redirects");
    auto ref = urls::parse_uri_reference(*hop.location);
    if (!ref) co_return nolt::fail("invalid redirect Location {}", *hop.location);
    urls::url next;
    if (auto r = urls::resolve(current, *ref, next); !r) {
      co_return nolt::fail("invalid redirect Location {}", *hop.location);
    }
    next.remove_fragment();
    current = std::move(next);
  }
}

}  // namespace nolt_local::install
