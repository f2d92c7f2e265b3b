// The gRPC client: one HTTP/2 connection over TCP or a Unix socket, carrying any number of calls
// at once. A call sends framed messages, reads the answer's messages as they come, and ends with
// the status the server sent, in the answer headers (a status-only answer) or in its trailers.
// A call's deadline travels as "grpc-timeout" and is also kept here: when it passes the call is
// reset and ends with status 4.
//
//   auto conn = co_await ClientConnection::connect(ex, UnixEndpoint{path});
//   auto answer = co_await (*conn)->unary<GetActivityResponse>(
//       {.path = "/nolt.local.v1.LocalRuntimeControl/GetActivity"}, request);
//
// Methods may be called from any executor; the connection's work runs on its own strand.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "common/core/status.h"
#include "common/grpc/buffer.h"
#include "common/grpc/codec.h"
#include "common/grpc/framing.h"
#include "common/grpc/h2_session.h"
#include "common/grpc/metadata.h"

namespace nolt::grpc {

struct TcpEndpoint {
  std::string host;
  std::uint16_t port = 0;
};
struct UnixEndpoint {
  std::string path;
  // The :authority of the requests; a client that names a placeholder endpoint sets its own.
  std::string authority = "localhost";
};
using Endpoint = std::variant<TcpEndpoint, UnixEndpoint>;

struct CallOptions {
  std::string path = {};  // "/nolt.WatchdogService/NotifyRunLifecycle"
  Metadata metadata = {};
  std::optional<std::chrono::nanoseconds> timeout = {};
  std::size_t receive_limit = kDefaultReceiveLimit;
};

class ClientCall;

class ClientConnection {
 public:
  // Opens the socket; the HTTP/2 handshake proceeds with the first call. Cancelling the
  // operation abandons the attempt.
  static asio::awaitable<Result<std::shared_ptr<ClientConnection>>> connect(
      asio::any_io_executor executor, Endpoint endpoint, H2Settings settings = {});

  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // False once the connection failed or the server went away.
  bool is_open() const;

  asio::awaitable<std::shared_ptr<ClientCall>> start_call(CallOptions options);

  // One request message, one answer message. An OK answer without a message fails with 13
  // "Missing response message.".
  asio::awaitable<StatusResult<Buffer>> unary(CallOptions options, Buffer request_frame);

  // The same with messages: `request` encoded by Codec<Req>, the answer decoded as Resp. (A
  // Buffer is taken as the frame above, never framed again.)
  template <typename Resp, typename Req>
  requires(!std::same_as<Req, Buffer>) asio::awaitable<StatusResult<Resp>> unary(
      CallOptions options, const Req& request) {
    Buffer frame = NOLT_CO_TRY(Codec<Req>::encode(request));
    NOLT_CO_LET(answer, unary(std::move(options), std::move(frame)));
    co_return Codec<Resp>::decode(answer);
  }

  struct Impl;

 private:
  explicit ClientConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

class ClientCall {
 public:
  // Queues a framed message (Codec<M>::encode); waits while the server is slow to take them.
  // False once the call is over.
  asio::awaitable<bool> send_message(Buffer frame);
  // Ends the request body.
  asio::awaitable<void> close_send();
  // The next answer message; nullopt when the answer ended (then status() tells how), or a
  // status for a message refused here (flag, receive limit, truncated frame).
  asio::awaitable<StatusResult<std::optional<Buffer>>> read_message();
  // Waits for the end of the call: the server's status, or the local one (deadline, cancel,
  // transport failure).
  asio::awaitable<Status> status();
  // The answer headers, once read_message() or status() returned.
  const Metadata& answer_headers() const;
  // Resets the call; it ends with status 1.
  asio::awaitable<void> cancel();

  struct Stream;
  explicit ClientCall(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

 private:
  std::shared_ptr<Stream> stream_;
};

// The status that the headers or trailers of an answer carry; nullopt without "grpc-status".
std::optional<Status> decode_status(const Metadata& headers);

}  // namespace nolt::grpc
