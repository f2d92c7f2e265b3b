/*
 * Runs gRPC calls as streams of one HTTP/2 connection. connect() opens the socket and starts the
 * session on a strand of its own; start_call() and unary() create a Stream there, and the calls'
 * coroutines hop to that strand through on_strand. Session callbacks record headers, trailers and
 * the end of the answer in the Stream and wake its waiters, while read_message and wait_status
 * sleep on those waiters and turn the recorded state into messages or a status. A status set on
 * this side, by a deadline, a cancel or a failed start, outranks what the server sent.
 */
#include "common/grpc/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/await_on.h"
#include "common/grpc/base64.h"
#include "common/grpc/text_codecs.h"
#include "common/grpc/tuple_token.h"

namespace nolt::grpc {
namespace {

// Runs `work` on `strand`, and comes back.
// (No co_await inside a condition: gcc 12 miscompiles that.)
template <typename T>
asio::awaitable<T> on_strand(asio::any_io_executor strand, asio::awaitable<T> work) {
  // An awaitable does not start until it is awaited, so callers may build `work` anywhere and its
  // body still runs on the strand. When the caller is already there, it is awaited in place
  // without a hop.
  asio::any_io_executor here = co_await asio::this_coro::executor;
  if (here == strand) {
    T result = co_await std::move(work);
    co_return result;
  }
  T result = co_await async::await_on(strand, std::move(work));
  co_return result;
}
// The void case needs its own overload, because the template keeps the result in a T.
asio::awaitable<void> on_strand(asio::any_io_executor strand, asio::awaitable<void> work) {
  asio::any_io_executor here = co_await asio::this_coro::executor;
  if (here == strand) {
    co_await std::move(work);
    co_return;
  }
  co_await async::await_on(strand, std::move(work));
}

// The gRPC status of an answer that is not HTTP 200 (the gRPC mapping of HTTP codes).
Status http_status_to_grpc(int http_status) {
  // Codes not listed below keep this value: 503 becomes unavailable, 500 stays unknown.
  StatusCode code = StatusCode::unknown;
  switch (http_status) {
    case 400:
      code = StatusCode::internal;
      break;
    case 401:
      code = StatusCode::unauthenticated;
      break;
    case 403:
      code = StatusCode::permission_denied;
      break;
    case 404:
      code = StatusCode::unimplemented;
      break;
    case 429:
    case 502:
    case 503:
    case 504:
      code = StatusCode::unavailable;
      break;
    default:
      break;
  }
  return Status::format(code, "HTTP status {} in the answer", http_status);
}

}  // namespace

// Builds a status from a header or trailer block; nullopt means the block has no grpc-status,
// which lets final_status fall back to another source.
std::optional<Status> decode_status(const Metadata& headers) {
  const std::string* code_text = find_header(headers, "grpc-status");
  if (!code_text) return std::nullopt;
  int code = -1;
  auto [end, ec] = std::from_chars(code_text->data(), code_text->data() + code_text->size(), code);
  // The whole text must be a number from 0 to 16. "5" gives code 5, while "5x", "17", "-1" and an
  // empty value become unknown.
  if (ec != std::errc() || end != code_text->data() + code_text->size() || code < 0 || code > 16)
    code = static_cast<int>(StatusCode::unknown);
  Status status(static_cast<StatusCode>(code), "");
  for (const auto& [k, v] : headers) {
    // When the status comes in the answer's head, content-type sits in the same block and is not
    // part of the status's metadata.
    if (k == "grpc-status" || k == "content-type") continue;
    if (k == "grpc-message") {
      status.message = percent_decode(v);
    } else if (k == "grpc-status-details-bin") {
      // Details that do not decode are left unset; the code and message still stand.
      status.details = base64_decode(v);
    } else {
      status.metadata.emplace_back(k, v);
    }
  }
  return status;
}

// ---- Connection --------------------------------------------------------------------------------

struct ClientConnection::Impl final : H2Session {
  Impl(Socket socket, H2Settings settings, std::string authority)
      : H2Session(std::move(socket), settings), authority(std::move(authority)) {}

  // connect() runs this on the strand, once a shared_ptr owns the session.
  void begin() { start(false, {}); }

  void add_callbacks(nghttp2_session_callbacks* cbs) override {
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::on_header);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user_data);
  int on_frame(const nghttp2_frame& frame) override;
  void on_session_closed(const Status&) override { alive = false; }

  void attach_stream(std::int32_t id, std::shared_ptr<H2Stream> stream) {
    attach(id, std::move(stream));
  }

  std::string authority;
  // Atomic because is_open() reads it without going to the strand. Nothing here sets it back to
  // true.
  std::atomic<bool> alive = true;
};

// The state of one call, used on the connection's strand. The event handlers from on_header to
// on_closed only record and wake; the coroutines check the recorded state again after each wake.
struct ClientCall::Stream final : H2Stream, std::enable_shared_from_this<ClientCall::Stream> {
  Stream(std::shared_ptr<H2Session> session, CallOptions opts)
      : H2Stream(session), options(std::move(opts)), deadline(session->executor()) {}

  // Reports no error itself. A failed start stores local_status and sets closed_, so that send()
  // returns false and read_message() and wait_status() give that status without waiting.
  void start(ClientConnection::Impl& conn) {
    if (!conn.open()) {
      local_status = Status(StatusCode::unavailable, "connection closed");
      closed_ = true;
      return;
    }
    // HTTP/2 requires the pseudo-headers before the regular ones, so the caller's metadata is
    // appended at the end.
    Metadata headers = {{":method", "POST"},        {":scheme", "http"},
                        {":path", options.path},    {":authority", conn.authority},
                        {"te", "trailers"},         {"content-type", "application/grpc"},
                        {"user-agent", "nolt-grpc"}};
    if (options.timeout)
      headers.emplace_back("grpc-timeout", format_grpc_timeout(*options.timeout));
    headers.insert(headers.end(), options.metadata.begin(), options.metadata.end());
    auto nv = make_nv(headers);
    nghttp2_data_provider provider = data_provider();
    std::int32_t id =
        nghttp2_submit_request(conn.raw(), nullptr, nv.data(), nv.size(), &provider, nullptr);
    if (id < 0) {
      local_status =
          Status::format(StatusCode::unavailable, "cannot start a call: {}", nghttp2_strerror(id));
      closed_ = true;
      return;
    }
    // From here the session finds the stream by its id and can deliver headers to it. Attaching
    // uses shared_from_this, so a shared_ptr must own the stream before start() is called.
    conn_attach(conn, id);
    conn.schedule_flush();
    if (options.timeout) {
      deadline.expires_after(*options.timeout);
      // The weak pointer keeps a pending timer from prolonging the stream's life. A cancelled wait
      // arrives with an error and is ignored; one that had already expired is stopped by the check
      // in abandon().
      deadline.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (auto self = weak.lock(); self && !ec)
          self->abandon(Status(StatusCode::deadline_exceeded, "Deadline Exceeded"));
      });
    }
  }
  void conn_attach(ClientConnection::Impl& conn, std::int32_t id);

  // Ends the call here: the status is ours and the server is told to stop.
  void abandon(Status status) {
    // A complete answer keeps the server's status, even if the deadline fires or a cancel comes
    // just afterwards.
    if (closed_ || remote_ended()) return;
    // Stored before the reset goes out, so that readers woken by the closing stream find this
    // status and not the transport's error. The waiters are woken by on_closed, not here.
    local_status = std::move(status);
    if (session_->open()) {
      nghttp2_submit_rst_stream(session_->raw(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
      session_->schedule_flush();
    }
  }

  void on_header(std::string_view name, std::string_view value) {
    // Once the head is complete, later fields are trailers. Before that, :status is parsed and
    // other pseudo-headers are dropped.
    if (headers_done) {
      trailers_in_.emplace_back(name, value);
    } else if (name == ":status") {
      std::from_chars(value.data(), value.data() + value.size(), http_status);
    } else if (!name.starts_with(':')) {
      headers.emplace_back(name, value);
    }
  }
  void on_headers_frame(bool end_stream) {
    // A later HEADERS frame carries the trailers, which on_header has already stored.
    if (headers_done) return;
    if (http_status >= 100 && http_status < 200) {  // informational: the real head follows
      // headers_done stays false, so the next block is read as a head again: after a 103 and a
      // 200, only the fields of the 200 remain and http_status is 200.
      headers.clear();
      return;
    }
    headers_done = true;
    status_in_headers = end_stream;
    headers_waiter.wake();
  }
  void on_remote_end() override { end_waiter.wake(); }
  void on_closed(const Status& failure) override {
    H2Stream::on_closed(failure);
    // If the server had already ended its side, its answer is whole and the close is not a failure
    // of the call.
    if (!remote_ended()) transport_failure = failure;
    deadline.cancel();
    // Neither headers nor an end can arrive any more, so both kinds of waiting coroutine must look
    // at the state again.
    headers_waiter.wake();
    end_waiter.wake();
  }

  bool over() const { return closed_ || remote_ended(); }

  asio::awaitable<void> wait_headers() {
    while (!headers_done && !closed_) {
      auto ec = co_await headers_waiter.wait();
      if (ec) break;
    }
  }

  // Why the answer carries no messages to read, if it does not.
  std::optional<Status> answer_refusal() const {
    // The order matters: without a head, http_status is still 0 and content-type is absent, so the
    // later checks would blame the server's answer for a lost connection or a local cancel.
    if (local_status) return local_status;
    if (!headers_done) return transport_failure.value_or(Status(StatusCode::unknown, ""));
    if (http_status != 200) return http_status_to_grpc(http_status);
    const std::string* type = find_header(headers, "content-type");
    // A prefix match, so that subtypes such as "application/grpc+proto" are accepted.
    if (!type || !type->starts_with("application/grpc")) {
      return Status::format(StatusCode::unknown, "invalid content-type in the answer: {}",
                            type ? *type : "none");
    }
    return std::nullopt;
  }

  Status final_status() const {
    if (local_status) return *local_status;
    if (auto refused = answer_refusal()) return *refused;
    // An answer that ended with its first header block has its status there; otherwise the status
    // is in the trailers.
    if (status_in_headers) {
      if (auto s = decode_status(headers)) return *s;
    } else if (auto s = decode_status(trailers_in_)) {
      return *s;
    }
    // Reached only when no grpc-status came, so a status the server did deliver wins over a
    // connection lost later.
    if (transport_failure) return *transport_failure;
    return Status(StatusCode::unknown, "the answer ended without grpc-status");
  }

  asio::awaitable<bool> send(Buffer frame) {
    if (over()) co_return false;
    // Queued before the wait, so a slow peer delays the caller's next frame and not this one.
    queue_data(std::move(frame));
    co_return co_await wait_writable();
  }

  asio::awaitable<void> close_send() {
    // wait_status() ends the body again after this, so end_body has to accept a repeated call.
    end_body(std::nullopt);
    co_return;
  }

  // Gives the next message, nullopt at the end of the body, or a status. One read at a time: two
  // at once would take each other's prefix and payload bytes.
  asio::awaitable<StatusResult<std::optional<Buffer>>> read_message() {
    using Out = StatusResult<std::optional<Buffer>>;
    co_await wait_headers();
    if (read_failure) co_return std::unexpected(*read_failure);
    if (auto refused = answer_refusal()) co_return refuse(*refused);
    // There is no body in this case. The reader sees a plain end, and wait_status() supplies the
    // status.
    if (status_in_headers) co_return std::nullopt;
    std::uint8_t prefix[kFramePrefix];
    auto got = co_await read_body(prefix, kFramePrefix);
    // Our own reset also makes the read fail. Preferring local_status lets the caller see
    // "Deadline Exceeded" and not the stream error it caused.
    if (!got) co_return refuse(local_status.value_or(got.error()));
    if (*got == 0) co_return Out(std::nullopt);
    if (*got < kFramePrefix) co_return refuse(unexpected_eof_status());
    if (auto bad = check_prefix(prefix, options.receive_limit, Direction::response)) {
      // The reader cannot go on past a refused prefix, so the server is told to stop, and the
      // refusal becomes the call's final status unless the answer had already ended.
      abandon(*bad);
      co_return refuse(*bad);
    }
    std::uint32_t length = get_length(prefix);
    std::span<std::uint8_t> out;
    Buffer message = Buffer::allocate(length, &out);
    got = co_await read_body(out, length);
    if (!got) co_return refuse(local_status.value_or(got.error()));
    if (*got < length) co_return refuse(unexpected_eof_status());
    co_return Out(std::move(message));
  }

  asio::awaitable<Status> wait_status() {
    while (!over()) {
      auto ec = co_await end_waiter.wait();
      // A failed wait leaves the call without an end to report, so it counts as cancelled unless a
      // local status is known.
      if (ec) co_return local_status.value_or(Status(StatusCode::cancelled, "call cancelled"));
    }
    end_body(std::nullopt);  // the answer is complete: nothing more to send
    co_return final_status();
  }

  StatusResult<std::optional<Buffer>> refuse(Status status) {
    // Kept so that later reads repeat it; it does not affect final_status().
    read_failure = status;
    return std::unexpected(std::move(status));
  }

  CallOptions options;
  Metadata headers;
  int http_status = 0;
  bool headers_done = false;
  // The first final header block also ended the stream, so grpc-status is looked up in `headers`
  // and not in the trailers.
  bool status_in_headers = false;
  // Set by a failed start or by abandon(); checked first wherever a status is chosen.
  std::optional<Status> local_status;
  std::optional<Status> transport_failure;
  std::optional<Status> read_failure;
  // Separate from end_waiter, so that one coroutine can read messages while another waits for the
  // status.
  Waiter headers_waiter;
  Waiter end_waiter;
  asio::steady_timer deadline;
};

void ClientCall::Stream::conn_attach(ClientConnection::Impl& conn, std::int32_t id) {
  conn.attach_stream(id, shared_from_this());
}

int ClientConnection::Impl::on_header(nghttp2_session*, const nghttp2_frame* frame,
                                      const std::uint8_t* name, std::size_t namelen,
                                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                                      void* user_data) {
  auto* self = static_cast<Impl*>(user_data);
  // The downcast holds because only ClientCall::Stream objects are attached to this session.
  // Fields for a stream that is no longer attached are ignored.
  if (auto* s = static_cast<ClientCall::Stream*>(self->find(frame->hd.stream_id))) {
    s->on_header({reinterpret_cast<const char*>(name), namelen},
                 {reinterpret_cast<const char*>(value), valuelen});
  }
  return 0;
}

int ClientConnection::Impl::on_frame(const nghttp2_frame& frame) {
  // nghttp2 reports a frame after its header fields, so on_headers_frame sees the complete block.
  if (frame.hd.type != NGHTTP2_HEADERS) return 0;
  if (auto* s = static_cast<ClientCall::Stream*>(find(frame.hd.stream_id)))
    s->on_headers_frame(frame.hd.flags & NGHTTP2_FLAG_END_STREAM);
  return 0;
}

asio::awaitable<Result<std::shared_ptr<ClientConnection>>> ClientConnection::connect(
    asio::any_io_executor executor, Endpoint endpoint, H2Settings settings) {
  // The sockets below are made on this strand, so their handlers and the session's work run one at
  // a time even on a multi-threaded executor.
  asio::any_io_executor strand = asio::make_strand(executor);
  std::optional<Socket> socket;
  std::string authority;
  if (const auto* tcp = std::get_if<TcpEndpoint>(&endpoint)) {
    asio::ip::tcp::resolver resolver(executor);
    auto [rec, results] =
        co_await resolver.async_resolve(tcp->host, std::to_string(tcp->port), kTuple);
    if (rec)
      co_return std::unexpected(
          Error(rec.message(), ErrorKind::network).context("resolve {}", tcp->host));
    asio::ip::tcp::socket s(strand);
    auto [cec, ep] = co_await asio::async_connect(s, results, kTuple);
    if (cec) {
      co_return std::unexpected(Error(cec.message(), ErrorKind::network)
                                    .context("connect to {}:{}", tcp->host, tcp->port));
    }
    // The error is not examined: the connection works without the option, only with possible
    // delays for small writes.
    s.set_option(asio::ip::tcp::no_delay(true), cec);
    authority = fmt::format("{}:{}", tcp->host, tcp->port);
    socket.emplace(std::move(s));
  } else {
    const auto& unix_ep = std::get<UnixEndpoint>(endpoint);
    asio::local::stream_protocol::socket s(strand);
    // Asio throws for a path longer than sun_path.
    std::optional<asio::local::stream_protocol::endpoint> peer;
    try {
      peer.emplace(unix_ep.path);
    } catch (const boost::system::system_error& e) {
      co_return std::unexpected(
          Error(e.code().message(), ErrorKind::network).context("connect to {}", unix_ep.path));
    }
    // Opened close-on-exec, so that no program started meanwhile keeps the connection.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    boost::system::error_code oec;
    if (fd >= 0) s.assign(asio::local::stream_protocol(), fd, oec);
    if (fd < 0 || oec) {
      // A failed assign leaves the descriptor ours to close. With fd < 0 neither assign nor close
      // runs, so errno below is still the one from ::socket.
      if (fd >= 0) ::close(fd);
      co_return std::unexpected(
          Error(fd < 0 ? std::strerror(errno) : oec.message(), ErrorKind::network)
              .context("connect to {}", unix_ep.path));
    }
    auto [cec] = co_await s.async_connect(*peer, kTuple);
    if (cec) {
      co_return std::unexpected(
          Error(cec.message(), ErrorKind::network).context("connect to {}", unix_ep.path));
    }
    authority = unix_ep.authority;
    socket.emplace(std::move(s));
  }
  auto impl = std::make_shared<Impl>(std::move(*socket), settings, std::move(authority));
  // Awaited, so the session has begun before the caller gets the connection. The pointer is passed
  // as a parameter and so lives in the coroutine's own frame.
  co_await on_strand(strand, [](std::shared_ptr<Impl> i) -> asio::awaitable<void> {
    i->begin();
    co_return;
  }(impl));
  co_return std::shared_ptr<ClientConnection>(new ClientConnection(std::move(impl)));
}

ClientConnection::~ClientConnection() {
  // The close runs later on the strand, and the captured pointer keeps the session alive until
  // then; the destructor does not wait for it.
  asio::post(impl_->executor(), [impl = impl_] {
    impl->close(Status(StatusCode::cancelled, "the client dropped the connection"));
  });
}

bool ClientConnection::is_open() const {
  // Only a snapshot: the connection may close right after, which start() then reports through the
  // call's status.
  return impl_->alive;
}

asio::awaitable<std::shared_ptr<ClientCall>> ClientConnection::start_call(CallOptions options) {
  // Gives a call even when it could not be started; the reason comes out of its read_message() or
  // status().
  co_return co_await on_strand(
      impl_->executor(),
      [](std::shared_ptr<Impl> impl,
         CallOptions options) -> asio::awaitable<std::shared_ptr<ClientCall>> {
        auto stream = std::make_shared<ClientCall::Stream>(impl, std::move(options));
        stream->start(*impl);
        co_return std::make_shared<ClientCall>(std::move(stream));
      }(impl_, std::move(options)));
}

namespace {

// The whole exchange of a unary call, on the connection's strand: one hop there and one back
// instead of one pair per step.
asio::awaitable<StatusResult<Buffer>> unary_on_strand(std::shared_ptr<ClientConnection::Impl> impl,
                                                      CallOptions options, Buffer request_frame) {
  auto call = std::make_shared<ClientCall::Stream>(impl, std::move(options));
  call->start(*impl);
  // The result can be ignored: if the call is already over, the reads below give the reason.
  co_await call->send(std::move(request_frame));
  co_await call->close_send();
  NOLT_CO_LET(first, call->read_message());
  if (first) {
    // Reads on to the end of the body, which is what proves that the answer held one message.
    NOLT_CO_LET(more, call->read_message());
    if (more) {
      call->abandon(Status(StatusCode::cancelled, "Cancelled"));
      co_return std::unexpected(
          Status(StatusCode::internal, "more than one message in a unary answer"));
    }
  }
  // Checked before the missing message, so that a server that answers with just an error status
  // has that error reported.
  Status status = co_await call->wait_status();
  if (!status.ok()) co_return std::unexpected(std::move(status));
  if (!first) co_return std::unexpected(Status(StatusCode::internal, "Missing response message."));
  co_return std::move(*first);
}

}  // namespace

asio::awaitable<StatusResult<Buffer>> ClientConnection::unary(CallOptions options,
                                                              Buffer request_frame) {
  co_return co_await on_strand(
      impl_->executor(), unary_on_strand(impl_, std::move(options), std::move(request_frame)));
}

// ---- Call --------------------------------------------------------------------------------------

asio::awaitable<bool> ClientCall::send_message(Buffer frame) {
  // The coroutine works on stream_ through a plain pointer, so the ClientCall must live until the
  // await completes; the same goes for the other calls below.
  co_return co_await on_strand(stream_->executor(), stream_->send(std::move(frame)));
}

asio::awaitable<void> ClientCall::close_send() {
  co_await on_strand(stream_->executor(), stream_->close_send());
}

asio::awaitable<StatusResult<std::optional<Buffer>>> ClientCall::read_message() {
  co_return co_await on_strand(stream_->executor(), stream_->read_message());
}

asio::awaitable<Status> ClientCall::status() {
  // May be asked again: final_status() only reads stored state, which the end of the call has
  // settled.
  co_return co_await on_strand(stream_->executor(), stream_->wait_status());
}

const Metadata& ClientCall::answer_headers() const {
  // Read without a hop to the strand, so call this after read_message() or status() has returned.
  // By then on_header no longer adds to the head's fields.
  return stream_->headers;
}

asio::awaitable<void> ClientCall::cancel() {
  // Returns once the reset is submitted, without waiting for the stream to close; a call that is
  // already over is left as it is.
  co_await on_strand(stream_->executor(), [](std::shared_ptr<Stream> s) -> asio::awaitable<void> {
    s->abandon(Status(StatusCode::cancelled, "Cancelled"));
    co_return;
  }(stream_));
}

}  // namespace nolt::grpc
