/*
 * Accepts connections and serves each one from its first byte to its close. The accept loop spawns
 * a detached coroutine per socket, which reads just enough to tell HTTP/2 from HTTP/1.1 and passes
 * the socket on together with the bytes already read. For HTTP/1.1 one object then parses a head,
 * lets the router answer, writes the answer and starts again. That object is also the body source
 * the handler reads from, so handler and loop share one socket, one buffer and one body state. The
 * state the handler leaves behind decides whether another request can follow.
 */
#include "nolt-server/src/http_transport/server.h"

#include <sys/mman.h>
#include <sys/sendfile.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/async/blocking.h"
#include "common/async/http_read.h"
#include "common/async/recheck.h"
#include "common/async/workers.h"
#include "common/core/log.h"
#include "common/core/os_error.h"
#include "nolt-server/src/http_transport/h2.h"

namespace nolt_server::http_transport {
namespace {

using asio::ip::tcp;
using boost::system::error_code;
// I/O errors come back as values beside the byte count instead of being thrown, so a peer going
// away is handled at the call.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kHttpServerTarget = "nolt_server::http_transport";
constexpr uint32_t kHeaderLimit = 64 * 1024;

// Large bodies land in fresh memory; huge pages make faulting it in thousands of times cheaper.
void advise_huge_pages(std::string& buffer) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (buffer.size() < 2 * kHuge) return;
  // The start rounds up and the end rounds down to 2 MiB, so the advice stays inside the buffer. A
  // 6 MiB buffer at address 3 MiB gives 4 MiB to 8 MiB. The 4 MiB minimum above guarantees one
  // whole aligned page wherever the buffer starts.
  auto begin = (reinterpret_cast<uintptr_t>(buffer.data()) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<uintptr_t>(buffer.data()) + buffer.size()) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// HTTP gives 1xx, 204 and 304 answers no body; write_sized sends these as a head alone, without
// setting a Content-Length.
bool has_no_body(bhttp::status s) {
  auto code = static_cast<unsigned>(s);
  return code < 200 || s == bhttp::status::no_content || s == bhttp::status::not_modified;
}

// One HTTP/1.1 connection. Requests hold a pointer to this object as their body, so a body can be
// read only while its own request is being answered.
template <typename Socket>
class Connection final : public BodySource {
 public:
  // `initial` holds what was read while choosing the protocol. It is the start of the first
  // request and must be parsed before the socket is read again.
  Connection(Socket socket, RouterRef router, beast::flat_buffer initial)
      : socket_(std::move(socket)), router_(std::move(router)), buffer_(std::move(initial)) {}

  asio::awaitable<void> run() {
    for (;;) {
      // A parser serves one message, so each request gets a new one; buffer_ stays, because it may
      // already hold the start of the next request.
      parser_.emplace();
      parser_->header_limit(kHeaderLimit);
      parser_->body_limit(boost::none);  // bodies are limited when a handler reads them
      auto [ec, n] = co_await nolt::async::read_http_header(socket_, buffer_, *parser_);
      if (ec) {
        // Tells a malformed or oversized head, which is answered with 400, from a socket error,
        // where nobody is left to answer. end_of_stream has the same category but is just the peer
        // closing between requests.
        static const auto& http_errors =
            bhttp::make_error_code(bhttp::error::end_of_stream).category();
        if (ec.category() == http_errors && ec != bhttp::error::end_of_stream) {
          Response bad = Response::empty(bhttp::status::bad_request);
          // No request version can be relied on here, so the answer uses 11, Beast's form of
          // HTTP/1.1. It closes the connection, since the next request's start is unknown.
          co_await write_response(std::move(bad), false, false, 11);
        }
        co_return;
      }
      const auto& head = parser_->get();
      // Taken before routing, as read() moves the parser away for a body without a known length.
      // For the same reason the head is copied into the request.
      const bool client_keep_alive = parser_->keep_alive();
      Request req;
      req.head = head.base();
      req.body = this;
      body_ = parser_->is_done() ? Body::none : Body::unread;
      unsized_body_.reset();

      Response res = co_await route(req);
      // Both are needed: an answer with a callback but another status is a refusal and is written
      // like an ordinary answer.
      if (res.upgrade && res.status == bhttp::status::switching_protocols) {
        co_await hand_over(req, std::move(res));
        co_return;
      }
      // Body bytes still on the wire would be parsed as the next request's head. If a handler
      // answers without reading a 10-byte body, the state is still `unread`, so the answer
      // announces the close and the connection ends.
      bool keep_alive = client_keep_alive && (body_ == Body::none || body_ == Body::read);
      bool head_only = req.head.method() == bhttp::verb::head;
      if (!co_await write_response(std::move(res), head_only, keep_alive, req.head.version()) ||
          !keep_alive) {
        // Ends the sending side after the answer; the peer may already be gone, so the error does
        // not matter.
        error_code ignored;
        socket_.shutdown(Socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  // Returns what is left of the body as one string, opening it first if the handler did not. After
  // an earlier open() that call's limit holds and `limit` is ignored. Without a body the result is
  // an empty string, however often it is asked for.
  asio::awaitable<BodyResult> read(size_t limit) override {
    if (body_ == Body::none) co_return std::string();
    if (body_ == Body::unread) {
      NOLT_CO_CHECK(open(limit));
    }
    if (body_ != Body::open)
      co_return std::unexpected(BodyError{BodyError::io, "body already read"});
    // Assume failure until the last byte is in: each early return below then leaves a state that
    // keeps the connection from being reused.
    body_ = Body::failed;
    if (sized_) co_return co_await read_sized_body(remaining_);
    // The new parser takes over the parsed head and carries on with the body, so parser_ must not
    // be consulted afterwards. The limit is enforced during the read because a chunked body does
    // not announce its length.
    bhttp::request_parser<bhttp::string_body> body_parser(std::move(*parser_));
    body_parser.body_limit(limit_);
    auto [ec, n] = co_await nolt::async::read_http(socket_, buffer_, body_parser);
    if (ec == bhttp::error::body_limit) {
      co_return std::unexpected(BodyError{BodyError::length_limit, "length limit exceeded"});
    }
    if (ec) co_return std::unexpected(BodyError{BodyError::io, ec.message()});
    body_ = Body::read;
    co_return std::move(body_parser.get().body());
  }

  // Makes the body readable without reading it. An announced length over the limit is refused
  // before 100 Continue goes out, so a client that waits for it need not send the body at all.
  asio::awaitable<std::expected<void, BodyError>> open(size_t limit) override {
    if (body_ == Body::none) co_return std::expected<void, BodyError>{};
    if (body_ != Body::unread)
      co_return std::unexpected(BodyError{BodyError::io, "body already read"});
    body_ = Body::failed;
    auto len = parser_->content_length();
    if (len && *len > limit) {
      co_return std::unexpected(BodyError{BodyError::length_limit, "length limit exceeded"});
    }
    // Such a client holds its body back until this interim answer arrives; reading without sending
    // it could leave both sides waiting.
    if (bhttp::token_list(parser_->get()[bhttp::field::expect]).exists("100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), use_tuple);
      if (ec) co_return std::unexpected(BodyError{BodyError::io, ec.message()});
    }
    limit_ = limit;
    // Only a body with a Content-Length can be counted down in remaining_; a chunked one needs the
    // parser to find its end.
    sized_ = len && !parser_->chunked();
    remaining_ = sized_ ? static_cast<size_t>(*len) : 0;
    body_ = Body::open;
    co_return std::expected<void, BodyError>{};
  }

  // A body of known length goes from the socket straight into `into`; any other is read whole
  // first and handed out from there.
  asio::awaitable<BodyPiece> read_some(std::span<char> into) override {
    if (unsized_body_) {
      // Zero marks the end of the body. Ten bytes read through a 4-byte span come out as 4, 4, 2
      // and then 0.
      size_t n = std::min(into.size(), unsized_body_->size() - unsized_at_);
      std::memcpy(into.data(), unsized_body_->data() + unsized_at_, n);
      unsized_at_ += n;
      co_return n;
    }
    if (body_ == Body::none || body_ == Body::read) co_return 0;
    if (body_ != Body::open) co_return std::unexpected(BodyError{BodyError::io, "body not open"});
    if (!sized_) {
      // The first call for a body of unknown length holds up to limit_ bytes in memory; the
      // repeated call then takes the branch at the top.
      NOLT_CO_LET(whole, read(limit_));
      unsized_body_ = std::move(whole);
      unsized_at_ = 0;
      co_return co_await read_some(into);
    }
    // Asking for no more than remaining_ keeps a following request's bytes out of this body. With
    // 100 bytes left and a 64-byte span, the calls ask for at most 64 and then at most 36.
    size_t want = std::min(into.size(), remaining_);
    // Bytes that arrived with the head come first; the socket is read only once buffer_ is empty,
    // or the body would be out of order.
    size_t got = std::min(buffer_.size(), want);
    if (got > 0) {
      asio::buffer_copy(asio::buffer(into.data(), got), buffer_.data());
      buffer_.consume(got);
    } else if (want > 0) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), want), use_tuple);
      if (ec) {
        body_ = Body::failed;
        co_return std::unexpected(BodyError{BodyError::io, ec.message()});
      }
      got = n;
    }
    remaining_ -= got;
    // Reaching the last byte is what lets run() keep the connection, even if the handler never
    // asks again and sees the 0.
    if (remaining_ == 0) body_ = Body::read;
    co_return got;
  }

 private:
  // `failed` means that the position within the body is unknown. Only `none` and `read` leave the
  // stream at the start of the next request.
  enum class Body { none, unread, open, read, failed };

  // A body of known length goes straight from the socket into its string: no parser buffer in
  // between and reads as large as the rest of the body.
  asio::awaitable<BodyResult> read_sized_body(size_t length) {
    std::string body;
    // Leaves the bytes unset: zero-filling would cost a pass over memory that is about to be
    // overwritten, and would touch the pages before the huge page advice below.
    body.resize_and_overwrite(length, [](char*, size_t n) { return n; });
    advise_huge_pages(body);
    size_t have = std::min(buffer_.size(), length);
    asio::buffer_copy(asio::buffer(body.data(), have), buffer_.data());
    buffer_.consume(have);
    // Loops because a socket read may return less than asked for. A peer that closes early is an
    // error here, and the state stays `failed` as read() set it.
    while (have < length) {
      auto [ec, n] = co_await socket_.async_read_some(
          asio::buffer(body.data() + have, length - have), use_tuple);
      if (ec) co_return std::unexpected(BodyError{BodyError::io, ec.message()});
      have += n;
    }
    body_ = Body::read;
    co_return body;
  }

  // Turns a handler's exception into a 500, so that the peer gets an answer and the usual
  // keep-alive rule still applies.
  asio::awaitable<Response> route(Request& req) {
    try {
      co_return co_await router_->handle(req);
    } catch (const std::exception& e) {
      NOLT_LOG(error, kHttpServerTarget, "request handler failed", {"error", e.what()},
               {"path", req.path()});
    }
    co_return Response::empty(bhttp::status::internal_server_error);
  }

  asio::awaitable<void> hand_over(Request& req, Response res) {
    if constexpr (std::is_same_v<Socket, tcp::socket>) {
      // Nothing of the answer has been written yet; its headers go to the callback with the
      // socket. The socket is moved out, so run() must return without touching it again.
      Upgraded up{beast::tcp_stream(std::move(socket_)), std::move(res.headers)};
      try {
        co_await res.upgrade(std::move(up));
      } catch (const std::exception& e) {
        NOLT_LOG(error, kHttpServerTarget, "upgraded connection failed", {"error", e.what()});
      }
    } else {
      // The upgrade type holds a TCP stream, so on a Unix socket an accepted upgrade ends in a 500
      // and a close.
      NOLT_LOG(error, kHttpServerTarget, "protocol upgrade is not served on this listener",
               {"path", req.path()});
      Response failed = Response::empty(bhttp::status::internal_server_error);
      co_await write_response(std::move(failed), false, false, req.head.version());
    }
  }

  // The head with the answer's fields, status, version and connection handling.
  template <typename Body>
  bhttp::response<Body> message(Response& res, bool keep_alive, unsigned version) {
    bhttp::response<Body> msg(res.status, version);
    // Replaces the whole field set, so Connection, Content-Length and chunking must be set after
    // it. The headers are moved out, which allows one message per response.
    static_cast<bhttp::fields&>(msg.base()) = std::move(res.headers);
    msg.keep_alive(keep_alive);
    return msg;
  }

  template <typename Body>
  asio::awaitable<bool> write_sized(bhttp::response<Body>& msg, size_t size, bool head_only,
                                    bhttp::status status) {
    // A HEAD answer still states the length of the body it leaves out: for a 120-byte text it says
    // 120 and stops after the head.
    if (!has_no_body(status)) msg.content_length(size);
    if (head_only || has_no_body(status)) {
      bhttp::response_serializer<Body> sr(msg);
      auto [ec, n] = co_await bhttp::async_write_header(socket_, sr, use_tuple);
      co_return !ec;
    }
    auto [ec, n] = co_await bhttp::async_write(socket_, msg, use_tuple);
    co_return !ec;
  }

  asio::awaitable<bool> write_stream(Response& res, BodyStream& stream, bool head_only,
                                     bool keep_alive, unsigned version) {
    auto msg = message<bhttp::buffer_body>(res, keep_alive, version);
    // A known size becomes Content-Length; otherwise chunked coding marks the end of the body.
    if (auto size = stream.size()) {
      msg.content_length(*size);
    } else {
      msg.chunked(true);
    }
    msg.body().data = nullptr;
    // The serializer must expect more data before the head is written, or it would take the body
    // as finished. For HEAD it is finished.
    msg.body().more = !head_only;
    bhttp::response_serializer<bhttp::buffer_body> sr(msg);
    auto [ec, n] = co_await bhttp::async_write_header(socket_, sr, use_tuple);
    if (ec || head_only) co_return !ec;
    // sendfile puts raw bytes on the socket without chunk framing, so it is used only when the
    // length was announced.
    if (auto range = stream.size() ? stream.file_range() : std::nullopt) {
      co_return co_await write_file_range(stream, *range);
    }
    for (;;) {
      auto piece = co_await stream.next();
      // The head is already out, so no error status can be sent. Returning false closes the
      // connection, which shows the peer that the body is incomplete.
      if (!piece) {
        NOLT_LOG(warn, kHttpServerTarget, "response body failed",
                 {"error", piece.error().to_string()});
        co_return false;
      }
      if (*piece) {
        // An empty piece is not the end, but a zero-length chunk would say so to the peer. The end
        // is the absent piece, handled below.
        if ((*piece)->empty()) continue;
        msg.body().data = (*piece)->data();
        msg.body().size = (*piece)->size();
        msg.body().more = true;
      } else {
        msg.body().data = nullptr;
        msg.body().more = false;
      }
      auto [wec, wn] = co_await bhttp::async_write(socket_, sr, use_tuple);
      // need_buffer is the normal result after a piece: the serializer has used it up and wants
      // the next.
      if (wec && wec != bhttp::error::need_buffer) co_return false;
      if (!*piece) co_return true;
    }
  }

  // The body after its head, by sendfile on the blocking pool whenever the socket can take more.
  asio::awaitable<bool> write_file_range(BodyStream& stream, BodyStream::FileRange range) {
    int out = socket_.native_handle();
    error_code nb;
    // A full socket then gives EAGAIN instead of holding a pool thread for as long as a slow peer
    // takes.
    socket_.native_non_blocking(true, nb);
    off_t offset = static_cast<off_t>(range.offset);
    uint64_t left = range.length;
    while (left > 0) {
      // sendfile has no MSG_NOSIGNAL: a peer gone away is EPIPE because the process ignores
      // SIGPIPE from its start (bin/nolt_server.cpp).
      auto send = [out, fd = range.fd, &offset, left]() -> std::pair<ssize_t, int> {
        // One call sends at most 1 GiB, so 2.5 GiB takes at least three. sendfile advances
        // `offset` itself, through a reference into this coroutine, which stays suspended until
        // the call is done.
        auto count = static_cast<size_t>(std::min<uint64_t>(left, 1u << 30));
        ssize_t n = ::sendfile(out, fd, &offset, count);
        // errno belongs to the thread that made the call, so it must be taken here and carried
        // back.
        return {n, n < 0 ? errno : 0};
      };
      auto [sent, err] = co_await nolt::async::run_blocking(std::move(send));
      if (sent > 0) {
        left -= static_cast<uint64_t>(sent);
        continue;
      }
      if (sent < 0 && (err == EAGAIN || err == EINTR)) {
        if (co_await nolt::async::wait_ready(socket_, Socket::wait_write)) co_return false;
        continue;
      }
      // The file ended early or could not be read; a socket error is the peer going away.
      bool peer_gone = err == EPIPE || err == ECONNRESET || err == ENOTCONN;
      // A peer that left is no fault of the file, so it is neither logged nor reported to the
      // stream. A result of 0 with bytes still due means the file is shorter than announced.
      if (!peer_gone) {
        nolt::Result<void> failure =
            sent == 0 ? nolt::fail("early eof") : std::unexpected(nolt::os_error(err));
        stream.file_range_ended(failure);
        NOLT_LOG(warn, kHttpServerTarget, "response body failed",
                 {"error", failure.error().to_string()});
      }
      co_return false;
    }
    stream.file_range_ended({});
    co_return true;
  }

  // True means the whole answer was written; on false the caller closes the connection, as the
  // peer may hold half an answer.
  asio::awaitable<bool> write_response(Response res, bool head_only, bool keep_alive,
                                       unsigned version) {
    bhttp::status status = res.status;
    if (auto* text = std::get_if<std::string>(&res.body)) {
      auto msg = message<bhttp::string_body>(res, keep_alive, version);
      // Taken before the text is moved into the message, which leaves the original without a
      // dependable size.
      size_t size = text->size();
      msg.body() = std::move(*text);
      co_return co_await write_sized(msg, size, head_only, status);
    }
    if (auto* bytes = std::get_if<std::span<const char>>(&res.body)) {
      auto msg = message<bhttp::span_body<const char>>(res, keep_alive, version);
      // The bytes are not copied, so their owner must keep them until the write ends.
      msg.body() = {bytes->data(), bytes->size()};
      co_return co_await write_sized(msg, bytes->size(), head_only, status);
    }
    auto stream = std::get<std::shared_ptr<BodyStream>>(res.body);
    co_return co_await write_stream(res, *stream, head_only, keep_alive, version);
  }

  Socket socket_;
  RouterRef router_;
  // Read from the socket but not yet used; it can hold body bytes or the next request.
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> parser_;
  Body body_ = Body::none;
  size_t limit_ = 0;
  bool sized_ = false;
  size_t remaining_ = 0;  // of a sized body being read piece by piece
  // Set by the first read_some() of a body of unknown length and kept, even when used up, until
  // the next request.
  std::optional<std::string> unsized_body_;
  size_t unsized_at_ = 0;
};

enum class Opening { http2, http1, ended };

// Reads until the bytes either are the HTTP/2 preface or cannot become it. A peer that leaves
// first ends the connection here: a second read after the end of the stream would wait for a
// readiness report that never comes.
template <typename Socket>
asio::awaitable<Opening> read_opening(Socket& socket, beast::flat_buffer& buffer) {
  for (;;) {
    std::string_view got(static_cast<const char*>(buffer.cdata().data()), buffer.size());
    if (got.size() >= kHttp2Preface.size()) {
      co_return got.starts_with(kHttp2Preface) ? Opening::http2 : Opening::http1;
    }
    // "GET" fails at its first letter; a lone "P" could still become the preface, while "PO"
    // cannot. An empty buffer counts as a possible start, so the loop reads at least once.
    if (!kHttp2Preface.starts_with(got)) co_return Opening::http1;
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), use_tuple);
    if (ec) co_return Opening::ended;
    // Nothing is consumed here: whichever protocol is chosen must see these bytes again.
    buffer.commit(n);
  }
}

// The task is detached, so an exception not logged here would go unnoticed.
template <typename Socket>
asio::awaitable<void> serve_connection(Socket socket, RouterRef router) {
  try {
    // Beast reads no more than the buffer's free capacity at a time: room for 64 KiB reads, so
    // an upload does not arrive a few kilobytes a call.
    beast::flat_buffer initial;
    initial.reserve(65536);
    Opening opening = co_await read_opening(socket, initial);
    if (opening == Opening::ended) co_return;
    if (opening == Opening::http2) {
      // Asked for before release(), which takes the descriptor from this socket and gives it to
      // the generic one.
      auto protocol = socket.local_endpoint().protocol();
      nolt::grpc::Socket generic(
          socket.get_executor(),
          asio::generic::stream_protocol(protocol.family(), protocol.protocol()), socket.release());
      std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(initial.cdata().data()),
                                          initial.size());
      // `bytes` points into `initial`, which is destroyed when this coroutine returns just after
      // the call.
      serve_http2_connection(std::move(generic), std::move(router), bytes);
      co_return;
    }
    Connection<Socket> connection(std::move(socket), std::move(router), std::move(initial));
    co_await connection.run();
  } catch (const std::exception& e) {
    NOLT_LOG(warn, kHttpServerTarget, "connection failed", {"error", e.what()});
  }
}

// The peer gave up before it was accepted; the listener is unharmed and can accept again without a
// pause.
bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

// Has no successful end: it returns an error when closed or cancelled. The acceptor is a
// reference, so the calling coroutine must own it throughout.
template <typename Acceptor>
asio::awaitable<nolt::Result<void>> accept_loop(const std::string& name, Acceptor& acceptor,
                                                RouterRef router, ListenerOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // An abort that comes while a completion is already queued shows only in the state, and the
  // next wait would throw: look before each wait, so every cancellation ends the loop alike.
  auto cancelled = [](const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
  };
  while (!cancelled(co_await asio::this_coro::cancellation_state)) {
    // Each connection on a worker of its own, in turn.
    asio::any_io_executor strand = asio::make_strand(nolt::async::next_worker(ex));
    // The new socket is bound to the strand, so its operations run there and not on the loop's
    // executor.
    auto [ec, socket] = co_await acceptor.async_accept(strand, use_tuple);
    if (!ec) {
      if constexpr (std::is_same_v<decltype(socket), tcp::socket>) {
        // An answer's last segment must not wait for the peer's delayed acknowledgement.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
      }
      // Accepted connections are not tied to the loop and go on after it ends.
      asio::co_spawn(strand, serve_connection(std::move(socket), router), asio::detached);
      continue;
    }
    if (transient_accept_error(ec)) continue;
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      co_return std::unexpected(nolt::Error(ec.message()).context("{} listener failed", name));
    }
    // Errors such as running out of descriptors would recur at once; without the pause the loop
    // would spin and flood the log.
    NOLT_LOG(error, kHttpServerTarget, fmt::format("accept error: {}", ec.message()));
    if (cancelled(co_await asio::this_coro::cancellation_state)) break;
    asio::steady_timer pause(ex, options.accept_error_pause);
    co_await pause.async_wait(use_tuple);
  }
  co_return std::unexpected(nolt::Error("cancelled").context("{} listener failed", name));
}

}  // namespace

asio::awaitable<nolt::Result<void>> http_listener_task(std::string name, tcp::acceptor listener,
                                                       RouterRef router, ListenerOptions options) {
  // `listener` lives in this coroutine's frame, which keeps the loop's reference valid until it
  // ends.
  co_return co_await accept_loop(name, listener, std::move(router), options);
}

asio::awaitable<nolt::Result<void>> http_listener_task(std::string name, UnixListener listener,
                                                       RouterRef router, ListenerOptions options) {
  co_return co_await accept_loop(name, listener.acceptor, std::move(router), options);
}

namespace {

void log_listener_start(std::string_view name, std::string_view address) {
  NOLT_LOG(info, kHttpServerTarget, "HTTP listener starting", {"address", address},
           {"listener", name});
}

}  // namespace

ListenerTask spawn_http_listener(const asio::any_io_executor& ex, std::string name,
                                 tcp::acceptor listener, RouterRef router,
                                 ListenerOptions options) {
  boost::system::error_code ec;
  // The form with an error code does not throw, so a failure is just logged in place of the
  // address. With port 0 requested, this shows the port the system picked.
  tcp::endpoint local = listener.local_endpoint(ec);
  log_listener_start(name, ec ? ec.message() : startup::format_socket_address(local));
  return nolt::async::spawn(
      ex, http_listener_task(std::move(name), std::move(listener), std::move(router), options));
}

ListenerTask spawn_http_listener(const asio::any_io_executor& ex, std::string name,
                                 UnixListener listener, RouterRef router, ListenerOptions options) {
  // The path must be read before the listener is moved into the task.
  log_listener_start(name, listener.guard.path());
  return nolt::async::spawn(
      ex, http_listener_task(std::move(name), std::move(listener), std::move(router), options));
}

}  // namespace nolt_server::http_transport
