// The three call handlers (unary, client streaming, bidirectional streaming), bound to a request
// type, an answer type and an operation. They check the request's compression, cut the body into
// messages, decode them, call the operation and render what it gives back.
//
//   serve_unary<InitRunRequest, InitRunResponse>(call, settings,
//       [impl](Request<InitRunRequest> r) { return impl->init_run(std::move(r)); });
//
// Operations:
//   unary:            (Request<Req>)          -> awaitable<StatusResult<Answer<Resp>>>
//   client streaming: (StreamingRequest<Req>) -> awaitable<StatusResult<Answer<Resp>>>
//   bidirectional:    (StreamingRequest<Req>) -> awaitable<StatusResult<StreamAnswer<Resp>>>
// A request stream reads the body only when asked, so a slow operation holds its client back;
// it may be used from any task. An answer stream is read by the handler on the call's strand.
// When the client drops the call, the operation is cancelled and both streams are dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/await_on.h"
#include "common/async/span_executor.h"
#include "common/core/status.h"
#include "common/grpc/call.h"
#include "common/grpc/codec.h"
#include "common/grpc/framing.h"

namespace nolt::grpc {

struct CallSettings {
  // The largest accepted request message; an endpoint that sets none gets this too.
  std::size_t receive_limit = kDefaultReceiveLimit;
};

template <typename M>
struct Request {
  Metadata metadata;
  CallExtensions extensions;
  M message;
};

template <typename M>
struct Answer {
  Metadata metadata;
  M message;
};

// The request messages of a streaming call.
template <typename M>
class RequestStream {
 public:
  RequestStream(std::shared_ptr<GrpcCall> call, std::size_t limit)
      : state_(std::make_shared<State>(State{std::move(call), limit})) {}

  // The next message in arrival order, nullopt at the end; after a status (which it gives
  // once), nullopt. The message is decoded into `spare`: a reader that hands back the message
  // it has handled saves the allocations of its fields.
  asio::awaitable<std::optional<StatusResult<M>>> next(M spare = M()) {
    // Reading happens on the call's strand; decoding where the caller runs.
    asio::any_io_executor here = async::without_span(co_await asio::this_coro::executor);
    StatusResult<std::optional<Buffer>> raw;
    if (here == state_->call->executor()) {
      raw = co_await read(state_);
    } else {
      raw = co_await async::await_on(state_->call->executor(), read(state_));
    }
    if (!raw) co_return StatusResult<M>(std::unexpected(std::move(raw).error()));
    if (!*raw) co_return std::nullopt;
    StatusResult<M> message = Codec<M>::decode(**raw, std::move(spare));
    if (!message) state_->over = true;
    co_return message;
  }

 private:
  struct State {
    std::shared_ptr<GrpcCall> call;
    std::size_t limit;
    bool over = false;
  };

  static asio::awaitable<StatusResult<std::optional<Buffer>>> read(std::shared_ptr<State> s) {
    if (s->over) co_return std::optional<Buffer>();
    auto r = co_await s->call->read_message(s->limit);
    if (!r || !*r) s->over = true;
    co_return r;
  }

  std::shared_ptr<State> state_;
};

template <typename M>
struct StreamingRequest {
  Metadata metadata;
  CallExtensions extensions;
  RequestStream<M> stream;
};

// The items of a bidirectional answer, each a message or a status that ends the answer. The
// handler takes them one at a time on the call's strand; destroying the stream tells its
// producer that nobody listens any more.
template <typename M>
class AnswerStream {
 public:
  virtual ~AnswerStream() = default;
  // The next item; nullopt when the answer is complete.
  virtual asio::awaitable<std::optional<StatusResult<M>>> next() = 0;
};

template <typename M>
struct StreamAnswer {
  Metadata metadata;
  std::unique_ptr<AnswerStream<M>> stream;
};

// Step one of every kind: only uncompressed requests are taken. True when the call was refused
// (and answered).
asio::awaitable<bool> refused_for_compression(GrpcCall& call);
Status missing_request_status();

// Named before they go into a co_await: gcc 12 destroys brace-initialised temporaries of a
// co_await expression twice.
template <typename Req>
StreamingRequest<Req> streaming_request(const std::shared_ptr<GrpcCall>& call,
                                        CallSettings settings) {
  return {call->metadata(), call->extensions(), RequestStream<Req>(call, settings.receive_limit)};
}

// The answer of the unary and client-streaming kinds: headers, the one frame, grpc-status 0.
template <typename Resp>
asio::awaitable<void> send_answer(GrpcCall& call, StatusResult<Answer<Resp>> answer) {
  if (!answer) {
    co_await call.finish(answer.error());
    co_return;
  }
  StatusResult<Buffer> frame = Codec<Resp>::encode(answer->message);
  bool open = co_await call.send_headers(std::move(answer->metadata));
  if (!open) co_return;
  if (!frame) {
    co_await call.finish(frame.error());
    co_return;
  }
  bool sent = co_await call.send_message(std::move(*frame));
  if (sent) co_await call.finish(Status());
}

template <typename Req, typename Resp, typename Op>
asio::awaitable<void> serve_unary(std::shared_ptr<GrpcCall> call, CallSettings settings, Op op) {
  bool refused = co_await refused_for_compression(*call);
  if (refused) co_return;
  std::optional<Req> first;
  for (;;) {
    auto raw = co_await call->read_message(settings.receive_limit);
    if (!raw) {
      co_await call->finish(raw.error());
      co_return;
    }
    if (!*raw) break;
    StatusResult<Req> message = Codec<Req>::decode(**raw);
    if (!message) {
      co_await call->finish(message.error());
      co_return;
    }
    if (!first) first = std::move(*message);  // later messages are checked, then dropped
  }
  if (!first) {
    co_await call->finish(missing_request_status());
    co_return;
  }
  Metadata metadata = call->metadata();
  const Metadata& trailers = call->request_trailers();
  metadata.insert(metadata.end(), trailers.begin(), trailers.end());
  Request<Req> request{std::move(metadata), call->extensions(), std::move(*first)};
  auto answer = co_await op(std::move(request));
  co_await send_answer<Resp>(*call, std::move(answer));
}

template <typename Req, typename Resp, typename Op>
asio::awaitable<void> serve_client_streaming(std::shared_ptr<GrpcCall> call, CallSettings settings,
                                             Op op) {
  bool refused = co_await refused_for_compression(*call);
  if (refused) co_return;
  StreamingRequest<Req> request = streaming_request<Req>(call, settings);
  auto answer = co_await op(std::move(request));
  co_await send_answer<Resp>(*call, std::move(answer));
}

template <typename Req, typename Resp, typename Op>
asio::awaitable<void> serve_bidi_streaming(std::shared_ptr<GrpcCall> call, CallSettings settings,
                                           Op op) {
  bool refused = co_await refused_for_compression(*call);
  if (refused) co_return;
  StreamingRequest<Req> request = streaming_request<Req>(call, settings);
  StatusResult<StreamAnswer<Resp>> answer = co_await op(std::move(request));
  if (!answer) {
    co_await call->finish(answer.error());
    co_return;
  }
  std::unique_ptr<AnswerStream<Resp>> stream = std::move(answer->stream);
  bool open = co_await call->send_headers(std::move(answer->metadata));
  if (!open) co_return;
  for (;;) {
    std::optional<StatusResult<Resp>> item = co_await stream->next();
    if (!item) break;
    if (!*item) {
      co_await call->finish(item->error());
      co_return;
    }
    StatusResult<Buffer> frame = Codec<Resp>::encode(**item);
    if (!frame) {
      co_await call->finish(frame.error());
      co_return;
    }
    bool sent = co_await call->send_message(std::move(*frame));
    if (!sent) co_return;
  }
  co_await call->finish(Status());
}

}  // namespace nolt::grpc
