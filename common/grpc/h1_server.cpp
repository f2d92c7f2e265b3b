#include "common/grpc/h1_server.h"

#include <array>
#include <cctype>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/async/http_read.h"
#include "common/grpc/tuple_token.h"

namespace nolt::grpc {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class H1Exchange final : public HttpExchange, public std::enable_shared_from_this<H1Exchange> {
 public:
  using Parser = http::request_parser<http::buffer_body>;

  H1Exchange(Socket& socket, beast::flat_buffer& buffer, Parser& parser,
             const CallExtensions& extensions)
      : socket_(socket), buffer_(buffer), parser_(parser) {
    extensions_ = extensions;
    const auto& req = parser.get();
    head_.method = std::string(req.method_string());
    head_.target = std::string(req.target());
    head_.http_major = 1;
    for (const auto& field : req) {
      std::string name = lower(field.name_string());
      if (name == "host") head_.authority = std::string(field.value());
      head_.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    keep_alive_ = req.keep_alive();
    auto expect = req.find(http::field::expect);
    expect_continue_ = expect != req.end() && beast::iequals(expect->value(), "100-continue");
  }

  bool broken() const { return broken_; }
  bool answered() const { return answered_; }
  asio::cancellation_slot cancellation_slot() { return cancel_.slot(); }

  // Once the body is read, a read on the idle socket notices a client that goes away while the
  // handler works; bytes of a pipelined next request are kept for it.
  void watch_if_body_done() {
    if (watching_ || watched_ || !parser_.is_done()) return;
    watching_ = true;
    watched_ = true;
    socket_.async_read_some(
        asio::buffer(side_),
        asio::bind_cancellation_slot(
            watch_cancel_.slot(),
            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
              self->watching_ = false;
              self->side_length_ = n;
              if (n == 0 && ec != asio::error::operation_aborted) {
                self->broken_ = true;
                self->cancel_.emit(asio::cancellation_type::terminal);
              }
              self->watch_done_.wake();
            }));
  }

  // Stops the watch and returns its bytes to the connection's buffer.
  asio::awaitable<void> end_watch() {
    if (watching_) {
      watch_cancel_.emit(asio::cancellation_type::terminal);
      co_await watch_done_.wait();
    }
    if (side_length_ > 0) {
      auto dst = buffer_.prepare(side_length_);
      std::memcpy(dst.data(), side_.data(), side_length_);
      buffer_.commit(side_length_);
      side_length_ = 0;
    }
  }

  asio::awaitable<StatusResult<std::size_t>> read(std::span<std::uint8_t> dst,
                                                  std::size_t min) override {
    std::size_t filled = 0;
    min = std::min(min, dst.size());
    if (expect_continue_ && !parser_.is_done()) {
      expect_continue_ = false;
      http::response<http::empty_body> res{http::status::continue_, 11};
      auto [ec, n] = co_await http::async_write(socket_, res, kTuple);
      if (!ok(ec)) co_return std::unexpected(connection_lost_status(ec.message()));
    }
    while (filled < min && !parser_.is_done()) {
      auto& body = parser_.get().body();
      std::size_t room = dst.size() - filled;
      body.data = dst.data() + filled;
      body.size = room;
      auto [ec, n] = co_await async::read_http_some(socket_, buffer_, parser_);
      filled += room - body.size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        broken_ = true;
        co_return std::unexpected(connection_lost_status(ec.message()));
      }
    }
    watch_if_body_done();
    co_return filled;
  }
  const Metadata& request_trailers() const override { return no_trailers_; }

  asio::awaitable<bool> send_head(int status, Metadata headers, bool end_stream) override {
    if (broken_) co_return false;
    http::response<http::empty_body> res{static_cast<http::status>(status), 11};
    for (const auto& [k, v] : headers) res.insert(k, v);
    for (const auto& [k, v] : extra_answer_headers_) res.insert(k, v);
    res.keep_alive(keep_alive_);
    boost::system::error_code ec;
    if (end_stream) {
      res.content_length(0);
      std::tie(ec, std::ignore) = co_await http::async_write(socket_, res, kTuple);
      answered_ = true;
    } else {
      res.chunked(true);
      http::response_serializer<http::empty_body> sr{res};
      std::tie(ec, std::ignore) = co_await http::async_write_header(socket_, sr, kTuple);
    }
    co_return ok(ec);
  }
  asio::awaitable<bool> send_data(Buffer data) override {
    if (broken_) co_return false;
    auto [ec, n] = co_await asio::async_write(
        socket_, http::make_chunk(asio::const_buffer(data.data(), data.size())), kTuple);
    co_return ok(ec);
  }
  asio::awaitable<bool> send_trailers(Metadata) override { return end(); }
  asio::awaitable<bool> end() override {
    if (broken_) co_return false;
    auto [ec, n] = co_await asio::async_write(socket_, http::make_chunk_last(), kTuple);
    answered_ = true;
    co_return ok(ec);
  }

 private:
  bool ok(boost::system::error_code ec) {
    if (ec) broken_ = true;
    return !ec;
  }

  Socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  Metadata no_trailers_;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool broken_ = false;
  bool answered_ = false;
  asio::cancellation_signal cancel_;
  asio::cancellation_signal watch_cancel_;
  Waiter watch_done_;
  bool watching_ = false;
  bool watched_ = false;
  std::array<std::uint8_t, 4096> side_;
  std::size_t side_length_ = 0;
};

// Reads and drops what the handler left of the body, so the next request can be parsed.
asio::awaitable<bool> drain(Socket& socket, beast::flat_buffer& buffer,
                            H1Exchange::Parser& parser) {
  std::array<std::uint8_t, 8192> scratch;
  while (!parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    auto [ec, n] = co_await async::read_http_some(socket, buffer, parser);
    if (ec && ec != http::error::need_buffer) co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> serve_http1(Socket socket, std::shared_ptr<const ExchangeHandler> handler,
                                  CallExtensions extensions, std::vector<std::uint8_t> initial) {
  beast::flat_buffer buffer;
  buffer.reserve(65536);  // a read takes at most the free capacity (512 bytes at least)
  if (!initial.empty()) {
    auto dst = buffer.prepare(initial.size());
    std::memcpy(dst.data(), initial.data(), initial.size());
    buffer.commit(initial.size());
  }
  for (;;) {
    H1Exchange::Parser parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto [ec, n] = co_await async::read_http_header(socket, buffer, parser);
    if (ec) {
      bool malformed = ec.category() == make_error_code(http::error::end_of_stream).category() &&
                       ec != http::error::end_of_stream;
      if (malformed) {
        http::response<http::empty_body> res{http::status::bad_request, 11};
        res.keep_alive(false);
        res.content_length(0);
        co_await http::async_write(socket, res, kTuple);
      }
      break;
    }
    auto exchange = std::make_shared<H1Exchange>(socket, buffer, parser, extensions);
    exchange->watch_if_body_done();
    co_await asio::co_spawn(socket.get_executor(), (*handler)(exchange),
                            asio::bind_cancellation_slot(exchange->cancellation_slot(), kTuple));
    co_await exchange->end_watch();
    if (exchange->broken() || !exchange->answered()) break;
    bool drained = co_await drain(socket, buffer, parser);
    if (!drained || !parser.keep_alive()) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace nolt::grpc
