// GrpcCall: one gRPC call on the server, over an HttpExchange, in native or gRPC-web form. It
// cuts the request body into messages on demand and renders the answer: headers, message
// frames, and the status, either as trailers (after an answer started) or as the status answer
// that carries the status in its headers (before any frame). In gRPC-web the status always
// travels as the trailers frame at the end of the body, which is what a browser client reads.
//
// Methods run on the connection's strand. The call is shared: a handler that gave up on a call
// (its deadline passed) and the operation that still runs both hold it; finish() is final, so
// the later party's answer is dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "common/grpc/base64.h"
#include "common/grpc/buffer.h"
#include "common/grpc/exchange.h"
#include "common/grpc/grpc_web.h"

namespace nolt::grpc {

class GrpcCall {
 public:
  // `executor` is the connection's strand, where the call's methods run.
  GrpcCall(std::shared_ptr<HttpExchange> exchange, Wire wire, asio::any_io_executor executor)
      : exchange_(std::move(exchange)), wire_(wire), executor_(std::move(executor)) {}
  GrpcCall(const GrpcCall&) = delete;
  GrpcCall& operator=(const GrpcCall&) = delete;

  const RequestHead& head() const { return exchange_->head(); }
  const Metadata& metadata() const { return exchange_->head().headers; }
  const CallExtensions& extensions() const { return exchange_->extensions(); }
  const Metadata& request_trailers() const { return exchange_->request_trailers(); }
  // The request path without its query string.
  std::string_view path() const;
  Wire wire() const { return wire_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // The next request message; nullopt when the body ended between messages; a status when it
  // ended inside one, when a prefix is refused (flag, receive limit), or when the transport
  // failed. After a status nothing more is read.
  asio::awaitable<StatusResult<std::optional<Buffer>>> read_message(std::size_t limit);

  // The answer. send_message takes a frame made by frame_message and sends the headers first
  // when they are not out yet. Both return false when the call is over or the peer is gone.
  asio::awaitable<bool> send_headers(Metadata metadata = {});
  asio::awaitable<bool> send_message(Buffer frame);
  asio::awaitable<void> finish(const Status& status);

  bool headers_sent() const { return headers_sent_; }
  bool finished() const { return finished_; }

 private:
  asio::awaitable<StatusResult<std::size_t>> read_body(std::span<std::uint8_t> dst,
                                                       std::size_t min);
  asio::awaitable<StatusResult<std::size_t>> read_text(std::span<std::uint8_t> dst,
                                                       std::size_t min);

  std::shared_ptr<HttpExchange> exchange_;
  Wire wire_;
  asio::any_io_executor executor_;
  bool headers_sent_ = false;
  bool finished_ = false;
  std::optional<Status> read_failure_;
  // The text variant: decoded bytes not yet asked for.
  Base64StreamDecoder text_decoder_;
  std::vector<std::uint8_t> text_spill_;
  std::size_t text_spill_offset_ = 0;
  bool text_ended_ = false;
};

// The headers (or trailers) that carry a status: grpc-status, grpc-message when the message is
// not empty (percent-encoded), grpc-status-details-bin when there are details, then the status's
// own metadata.
Metadata status_headers(const Status& status);

}  // namespace nolt::grpc
