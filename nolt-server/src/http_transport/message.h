// Requests and answers as the HTTP routers' handlers and layers see them.
//
// A handler is a coroutine from a Request to a Response; a layer wraps the rest of the stack
// (`next`) and may answer by itself. The request body is not read until a handler asks for it,
// through the request's body limit; the answer's body is a string, static bytes, or a stream
// that the connection writes after the answer head (so work counted until the head exists
// does not include a long download). A 101 answer carries the callback that takes the
// connection over (the websocket channel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>

#include "common/core/error.h"

namespace nolt_server::http_transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// What a body read without a route limit may hold.
inline constexpr size_t kDefaultBodyLimit = 2 * 1024 * 1024;

struct BodyError {
  enum Kind { length_limit, io } kind;
  std::string detail;
};
using BodyResult = std::expected<std::string, BodyError>;

using BodyPiece = std::expected<size_t, BodyError>;

// The connection's side of a request body: read whole, or opened and then read piece by piece
// as it arrives. Either way the body is read once.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The rest of the body; fails once more than `limit` bytes arrive (or are announced).
  virtual asio::awaitable<BodyResult> read(size_t limit) = 0;
  // Refuses a body announced longer than `limit` before any of it is read.
  virtual asio::awaitable<std::expected<void, BodyError>> open(size_t limit) = 0;
  // After open: the next bytes into `into` (at least one), 0 at the end; fails once more than
  // the limit arrive.
  virtual asio::awaitable<BodyPiece> read_some(std::span<char> into) = 0;
};

struct Request {
  bhttp::request_header<> head;
  // Path parameters of the matched route ("key", "path"), as they appear in the target.
  std::vector<std::pair<std::string, std::string>> params;
  size_t body_limit = kDefaultBodyLimit;
  BodySource* body = nullptr;  // null: no body

  // The target up to "?".
  std::string_view path() const;
  std::optional<std::string_view> param(std::string_view name) const;
  // The first value of a header, if any.
  std::optional<std::string_view> header(bhttp::field name) const;
  std::optional<std::string_view> header(std::string_view name) const;
  asio::awaitable<BodyResult> read_body();
  // The body piece by piece, through the body limit (BodySource::open and read_some).
  asio::awaitable<std::expected<void, BodyError>> open_body();
  asio::awaitable<BodyPiece> read_body_some(std::span<char> into);
};

// A body produced after the answer head is sent.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The length, when known in advance (sent as content-length; otherwise chunked).
  virtual std::optional<uint64_t> size() const { return std::nullopt; }
  // The next piece; nullopt at the end. An error ends the connection mid-body.
  virtual asio::awaitable<nolt::Result<std::optional<std::string>>> next() = 0;

  // A body of known size that is a byte range of an open file may offer it instead: the
  // connection then sends it from the page cache (sendfile) and never calls next(), and tells
  // file_range_ended how reading the file went (a file shorter than the range: "early eof").
  struct FileRange {
    int fd;
    uint64_t offset;
    uint64_t length;
  };
  virtual std::optional<FileRange> file_range() { return std::nullopt; }
  virtual void file_range_ended(const nolt::Result<void>& /*outcome*/) {}
};

// The connection handed to a 101 answer's callback. The answer head has not been written:
// the callback writes it (a websocket accept with `response_headers` added).
struct Upgraded {
  beast::tcp_stream stream;
  bhttp::fields response_headers;  // what the layers put on the 101 answer
};

struct Response {
  using Body = std::variant<std::string, std::span<const char>, std::shared_ptr<BodyStream>>;

  bhttp::status status = bhttp::status::ok;
  bhttp::fields headers;
  Body body;
  std::function<asio::awaitable<void>(Upgraded)> upgrade;

  static Response empty(bhttp::status status) { return Response{status, {}, std::string(), {}}; }
  // "content-type" "text/plain; charset=utf-8".
  static Response text(bhttp::status status, std::string_view text);
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;
using Layer = std::function<asio::awaitable<Response>(Request&, const Handler& next)>;

}  // namespace nolt_server::http_transport
