// Reading an HTTP/1.x message into a Beast parser: read_http_some, read_http_header and read_http
// do what Beast's http::async_read_some, async_read_header and async_read do (the same reads,
// eager setting, limits and errors), with one difference. Boost 1.81's parser asserts (n >= 5 in
// parse_chunk_header, live in debug builds) when a bare last-chunk line "0\r\n" it has already
// answered need_more for comes back with just one more byte, as it does when a peer sends an
// empty chunked body a byte at a time. Four bytes cannot end the message (a CRLF or a trailer
// field must follow), and without the assert the parser answers need_more for them, so these
// readers hold such a line until a fifth byte or the end of the stream arrives.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace nolt::async {

// The error and the number of bytes the parser consumed, as Beast's readers complete.
using HttpReadResult = std::tuple<boost::system::error_code, std::size_t>;

namespace detail {

// Whether the parser, which just answered need_more, holds a last-chunk line that one more byte
// would bring back to it too short.
template <bool isRequest>
bool holds_bare_last_chunk(const boost::beast::http::basic_parser<isRequest>& parser,
                           const boost::beast::flat_buffer& buffer) {
  if (!parser.is_header_done() || !parser.chunked()) return false;
  std::string_view rest(static_cast<const char*>(buffer.data().data()), buffer.size());
  return rest == "0\r\n";
}

}  // namespace detail

// Parses what the buffer holds and reads more until the parser makes progress or fails.
template <class Stream, bool isRequest>
boost::asio::awaitable<HttpReadResult> read_http_some(
    Stream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::basic_parser<isRequest>& parser) {
  namespace http = boost::beast::http;
  constexpr std::size_t kShortestReentry = 5;
  std::size_t consumed = 0;
  bool held = false;
  for (;;) {
    if (buffer.size() > 0 && !(held && buffer.size() < kShortestReentry)) {
      boost::system::error_code ec;
      std::size_t used = parser.put(buffer.data(), ec);
      consumed += used;
      buffer.consume(used);
      if (ec != http::error::need_more) co_return HttpReadResult{ec, consumed};
      held = detail::holds_bare_last_chunk(parser, buffer);
    }
    // As in Beast: a read takes the free capacity (512 bytes at least), 64 KiB at most.
    const std::size_t size = boost::beast::read_size(buffer, 65536);
    if (size == 0) co_return HttpReadResult{http::error::buffer_overflow, consumed};
    auto [ec, n] = co_await stream.async_read_some(
        buffer.prepare(size), boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(n);
    if (ec == boost::asio::error::eof) {
      if (!parser.got_some()) co_return HttpReadResult{http::error::end_of_stream, consumed};
      // A message that ends with the stream completes; any other is partial.
      ec = {};
      parser.put_eof(ec);
      co_return HttpReadResult{ec, consumed};
    }
    if (ec) co_return HttpReadResult{ec, consumed};
  }
}

namespace detail {

template <class Stream, bool isRequest, class Done>
boost::asio::awaitable<HttpReadResult> read_http_until(
    Stream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::basic_parser<isRequest>& parser, Done done) {
  std::size_t consumed = 0;
  while (!done(parser)) {
    auto [ec, n] = co_await read_http_some(stream, buffer, parser);
    consumed += n;
    if (ec) co_return HttpReadResult{ec, consumed};
  }
  co_return HttpReadResult{boost::system::error_code(), consumed};
}

}  // namespace detail

// Reads until the header is parsed; the body is left in the buffer (not eager).
template <class Stream, bool isRequest>
boost::asio::awaitable<HttpReadResult> read_http_header(
    Stream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::basic_parser<isRequest>& parser) {
  parser.eager(false);
  return detail::read_http_until(stream, buffer, parser,
                                 [](const auto& p) { return p.is_header_done(); });
}

// Reads until the whole message is parsed (eager).
template <class Stream, bool isRequest>
boost::asio::awaitable<HttpReadResult> read_http(
    Stream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::basic_parser<isRequest>& parser) {
  parser.eager(true);
  return detail::read_http_until(stream, buffer, parser, [](const auto& p) { return p.is_done(); });
}

}  // namespace nolt::async
