#include "common/grpc/h2_server.h"

#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace nolt::grpc {
namespace {

class ServerStream final : public H2Stream,
                           public HttpExchange,
                           public std::enable_shared_from_this<ServerStream> {
 public:
  ServerStream(std::shared_ptr<H2Session> session, const CallExtensions& extensions)
      : H2Stream(std::move(session)) {
    extensions_ = extensions;
  }

  void add_header(std::string_view name, std::string_view value) {
    if (head_complete_) {
      trailers_in_.emplace_back(name, value);
    } else if (name == ":method") {
      head_.method = value;
    } else if (name == ":path") {
      head_.target = value;
    } else if (name == ":authority") {
      head_.authority = value;
    } else if (!name.starts_with(':')) {
      head_.headers.emplace_back(name, value);
    }
  }
  void complete_head() { head_complete_ = true; }

  void start(std::shared_ptr<const ExchangeHandler> handler) {
    running_ = true;
    auto self = shared_from_this();
    asio::co_spawn(
        session_->executor(), (*handler)(self),
        asio::bind_cancellation_slot(
            cancel_.slot(), [self, handler](std::exception_ptr) { self->running_ = false; }));
    session_->schedule_flush_behind();
  }

  // The answer is complete while the client still sends: ask it to stop (RFC 9113, 8.1).
  void on_answer_sent() {
    if (!remote_ended() && !closed() && session_->open())
      nghttp2_submit_rst_stream(session_->raw(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_NO_ERROR);
  }

  asio::awaitable<StatusResult<std::size_t>> read(std::span<std::uint8_t> dst,
                                                  std::size_t min) override {
    return read_body(dst, min);
  }
  asio::awaitable<StatusResult<Buffer>> read_buffer(std::size_t n) override {
    return read_body_buffer(n);
  }
  const Metadata& request_trailers() const override { return trailers_in_; }

  asio::awaitable<bool> send_head(int status, Metadata headers, bool end_stream) override {
    if (closed_ || !session_->open()) co_return false;
    headers.insert(headers.begin(), {":status", std::to_string(status)});
    headers.insert(headers.end(), extra_answer_headers_.begin(), extra_answer_headers_.end());
    auto nv = make_nv(headers);
    nghttp2_data_provider provider = data_provider();
    nghttp2_submit_response(session_->raw(), id_, nv.data(), nv.size(),
                            end_stream ? nullptr : &provider);
    session_->schedule_flush();
    co_return true;
  }
  asio::awaitable<bool> send_data(Buffer data) override {
    queue_data(std::move(data));
    co_return co_await wait_writable();
  }
  asio::awaitable<bool> send_trailers(Metadata trailers) override {
    end_body(std::move(trailers));
    co_return !closed_;
  }
  asio::awaitable<bool> end() override {
    end_body(std::nullopt);
    co_return !closed_;
  }

 private:
  void on_closed(const Status& failure) override {
    H2Stream::on_closed(failure);
    if (!running_) return;
    // Posted: cancellation handlers must not run inside nghttp2's callback.
    asio::post(session_->executor(), [self = shared_from_this()] {
      if (self->running_) self->cancel_.emit(asio::cancellation_type::terminal);
    });
  }
  asio::cancellation_signal cancel_;
  bool head_complete_ = false;
  bool running_ = false;
};

class ServerSession final : public H2Session {
 public:
  ServerSession(Socket socket, H2Settings settings, std::shared_ptr<const ExchangeHandler> handler,
                CallExtensions extensions)
      : H2Session(std::move(socket), settings),
        handler_(std::move(handler)),
        extensions_(std::move(extensions)) {}

  void run(std::span<const std::uint8_t> initial) { start(true, initial); }

 private:
  void add_callbacks(nghttp2_session_callbacks* cbs) override {
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &ServerSession::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &ServerSession::on_header);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &ServerSession::on_frame_send);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<ServerSession*>(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<ServerStream>(self->shared_from_this(), self->extensions_);
    self->attach(frame->hd.stream_id, stream);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user_data) {
    auto* self = static_cast<ServerSession*>(user_data);
    if (auto* s = static_cast<ServerStream*>(self->find(frame->hd.stream_id))) {
      s->add_header({reinterpret_cast<const char*>(name), namelen},
                    {reinterpret_cast<const char*>(value), valuelen});
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<ServerSession*>(user_data);
    bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (ends) {
      if (auto* s = static_cast<ServerStream*>(self->find(frame->hd.stream_id)))
        s->on_answer_sent();
    }
    return 0;
  }

  int on_frame(const nghttp2_frame& frame) override {
    if (frame.hd.type != NGHTTP2_HEADERS) return 0;
    auto* s = static_cast<ServerStream*>(find(frame.hd.stream_id));
    if (!s) return 0;
    if (frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
      s->complete_head();
      s->start(handler_);
    }
    return 0;
  }

  std::shared_ptr<const ExchangeHandler> handler_;
  CallExtensions extensions_;
};

}  // namespace

void serve_http2(Socket socket, H2Settings settings, std::shared_ptr<const ExchangeHandler> handler,
                 CallExtensions extensions, std::span<const std::uint8_t> initial) {
  auto session = std::make_shared<ServerSession>(std::move(socket), settings, std::move(handler),
                                                 std::move(extensions));
  session->run(initial);
}

}  // namespace nolt::grpc
