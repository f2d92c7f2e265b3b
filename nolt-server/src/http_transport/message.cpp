/*
 * Gives handlers a request's target, parameters and headers as views into the request itself,
 * valid only while it lives unchanged, and passes body reads on to the connection's body source.
 */
#include "nolt-server/src/http_transport/message.h"

namespace nolt_server::http_transport {

std::string_view Request::path() const {
  std::string_view target(head.target().data(), head.target().size());
  // Without a "?" find gives npos and the whole target is kept; "/cdn/a?x=1" gives "/cdn/a", with
  // percent escapes left as they were sent.
  return target.substr(0, target.find('?'));
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::header(bhttp::field name) const {
  auto it = head.find(name);
  if (it == head.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = head.find(boost::beast::string_view(name.data(), name.size()));
  if (it == head.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

asio::awaitable<BodyResult> Request::read_body() {
  // A missing body source reads as an empty body, not as an error.
  if (!body) co_return std::string();
  co_return co_await body->read(body_limit);
}

asio::awaitable<std::expected<void, BodyError>> Request::open_body() {
  if (!body) co_return std::expected<void, BodyError>{};
  co_return co_await body->open(body_limit);
}

asio::awaitable<BodyPiece> Request::read_body_some(std::span<char> into) {
  // Zero is the end-of-body value, so a read loop stops at once when there is no body.
  if (!body) co_return 0;
  co_return co_await body->read_some(into);
}

Response Response::text(bhttp::status status, std::string_view text) {
  Response r = empty(status);
  r.headers.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  r.body = std::string(text);
  return r;
}

}  // namespace nolt_server::http_transport
