#include "tools/clickhouse-standin/tests/http_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace clickhouse_standin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpClient::Conn {
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  beast::tcp_stream& lowest() { return plain ? *plain : secure->next_layer(); }
  // Runs one asynchronous operation to its end; the stream's expiry bounds it.
  template <typename Start>
  boost::system::error_code run(Start start) {
    boost::system::error_code result;
    io.restart();
    start([&](boost::system::error_code ec, auto&&...) { result = ec; });
    io.run();
    return result;
  }
};

int HttpResponse::exception_code() const {
  std::string v = header("x-clickhouse-exception-code");
  int code = 0;
  std::from_chars(v.data(), v.data() + v.size(), code);
  return code;
}

HttpClient::HttpClient(Endpoint ep) : ep_(std::move(ep)) {}
HttpClient::~HttpClient() = default;

void HttpClient::disconnect() {
  conn_.reset();
}

nolt::Result<HttpResponse> HttpClient::request(std::string_view method, std::string_view target,
                                               std::string_view body, const Headers& headers,
                                               bool anonymous, std::chrono::milliseconds timeout) {
  auto failure = [&](boost::system::error_code ec) -> nolt::Result<HttpResponse> {
    conn_.reset();
    bool timed_out = ec == beast::error::timeout;
    return std::unexpected(
        nolt::Error(ec.message(), timed_out ? nolt::ErrorKind::timeout : nolt::ErrorKind::network));
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool fresh = !conn_;
    if (!conn_) {
      auto c = std::make_unique<Conn>();
      tcp::resolver resolver(c->io);
      boost::system::error_code ec;
      auto endpoints = resolver.resolve(ep_.host, std::to_string(ep_.port), ec);
      if (ec) return failure(ec);
      if (ep_.ca_pem.empty()) {
        c->plain.emplace(c->io);
      } else {
        c->tls.emplace(asio::ssl::context::tls_client);
        c->tls->add_certificate_authority(asio::buffer(ep_.ca_pem));
        c->tls->set_verify_mode(asio::ssl::verify_peer);
        c->secure.emplace(c->io, *c->tls);
        SSL_set_tlsext_host_name(c->secure->native_handle(), "localhost");
        c->secure->set_verify_callback(asio::ssl::host_name_verification("localhost"));
      }
      c->lowest().expires_after(timeout);
      ec = c->run([&](auto h) { c->lowest().async_connect(endpoints, h); });
      if (!ec && c->secure) {
        c->lowest().expires_after(timeout);
        ec = c->run([&](auto h) { c->secure->async_handshake(asio::ssl::stream_base::client, h); });
      }
      if (ec) return failure(ec);
      conn_ = std::move(c);
    }
    http::request<http::string_body> req{http::string_to_verb(method), std::string(target), 11};
    req.set(http::field::host, ep_.host);
    bool own_auth = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
      std::string n = h.first;
      std::transform(n.begin(), n.end(), n.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      return n == "x-clickhouse-user" || n == "x-clickhouse-key" || n == "authorization";
    });
    if (!own_auth && !anonymous) {
      req.set("X-ClickHouse-User", ep_.user);
      req.set("X-ClickHouse-Key", ep_.password);
    }
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = std::string(body);
    req.prepare_payload();
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    Conn& c = *conn_;
    c.lowest().expires_after(timeout);
    auto ec = c.plain ? c.run([&](auto h) { http::async_write(*c.plain, req, h); })
                      : c.run([&](auto h) { http::async_write(*c.secure, req, h); });
    if (!ec) {
      c.lowest().expires_after(timeout);
      ec = c.plain ? c.run([&](auto h) { http::async_read(*c.plain, c.buffer, parser, h); })
                   : c.run([&](auto h) { http::async_read(*c.secure, c.buffer, parser, h); });
    }
    if (ec) {
      // A kept-alive connection the server closed in between is retried once on a new one.
      if (!fresh && ec != beast::error::timeout && attempt == 0) {
        conn_.reset();
        continue;
      }
      return failure(ec);
    }
    auto& res = parser.get();
    HttpResponse out;
    out.status = res.result_int();
    for (const auto& f : res) {
      std::string n(f.name_string());
      std::transform(n.begin(), n.end(), n.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      out.headers[n] = std::string(f.value());
    }
    out.body = std::move(res.body());
    if (!res.keep_alive()) conn_.reset();
    return out;
  }
  return failure(asio::error::connection_aborted);
}

nolt::Result<HttpResponse> HttpClient::query(
    std::string_view sql, const std::vector<std::pair<std::string, std::string>>& settings) {
  std::string target = "/";
  for (size_t i = 0; i < settings.size(); ++i)
    target += fmt::format("{}{}={}", i ? "&" : "?", url_encode(settings[i].first),
                          url_encode(settings[i].second));
  return request("POST", target, sql);
}

nolt::Result<HttpResponse> HttpClient::insert(
    std::string_view statement, std::string_view data,
    const std::vector<std::pair<std::string, std::string>>& settings) {
  std::string target = "/?query=" + url_encode(statement);
  for (const auto& [k, v] : settings) target += "&" + url_encode(k) + "=" + url_encode(v);
  return request("POST", target, data);
}

std::string url_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  int hi = -1;
  bool comment = false;
  for (char c : hex) {
    if (comment) {
      comment = c != '\n';
      continue;
    }
    if (c == '#') {
      comment = true;
      continue;
    }
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i)
    out += fmt::format("{}{:02x}", i ? " " : "", static_cast<unsigned char>(bytes[i]));
  return out;
}

}  // namespace clickhouse_standin::test
