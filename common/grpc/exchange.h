// HttpExchange: one HTTP request and its answer as a connection offers it, whatever the HTTP
// version (an HTTP/2 stream, or one request of an HTTP/1.1 connection). The gRPC layers above
// read the body on demand and send the answer through it.
//
// Every method must be called on the connection's strand (the executor the handler was started
// on). When the peer drops the exchange (stream reset, connection lost), the handler is cancelled
// through the cancellation slot it was started with, pending reads and sends complete at once,
// and later sends report false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "common/grpc/buffer.h"
#include "common/grpc/metadata.h"

namespace nolt::grpc {

namespace asio = boost::asio;

struct RequestHead {
  std::string method;     // "POST"
  std::string target;     // ":path" or the HTTP/1.1 request target, query string included
  std::string authority;  // ":authority" or "host"
  Metadata headers;       // regular headers, lower-case names, in arrival order
  int http_major = 2;
};

// What the listener knows of the connection, handed to every operation.
struct CallExtensions {
  std::string peer;  // the remote address ("127.0.0.1:53422", or the Unix socket's name)
};

class HttpExchange {
 public:
  virtual ~HttpExchange() = default;

  const RequestHead& head() const { return head_; }
  const CallExtensions& extensions() const { return extensions_; }

  // Fills `dst` with at least `min` bytes of the request body (more if they are already there),
  // and returns the count; fewer than `min` only when the body ended. A transport failure or a
  // dropped exchange gives a status.
  virtual asio::awaitable<StatusResult<std::size_t>> read(std::span<std::uint8_t> dst,
                                                          std::size_t min) = 0;
  // The next `n` bytes of the body as one buffer; fewer only when the body ended. A transport
  // that keeps received bytes in blocks of its own hands them out without copying.
  virtual asio::awaitable<StatusResult<Buffer>> read_buffer(std::size_t n) {
    std::span<std::uint8_t> out;
    Buffer whole = Buffer::allocate(n, &out);
    auto got = co_await read(out, n);
    if (!got) co_return std::unexpected(std::move(got).error());
    co_return *got < n ? whole.slice(0, *got) : whole;
  }
  // Trailers the client sent after its body (HTTP/2 only); complete once the body ended.
  virtual const Metadata& request_trailers() const = 0;

  // The answer: a head, then body chunks, then trailers (HTTP/2 only) or a plain end. Each
  // returns false once the exchange is gone. `end_stream` on the head means there is no body.
  virtual asio::awaitable<bool> send_head(int status, Metadata headers, bool end_stream) = 0;
  // Waits while the peer is slow to take what was sent before.
  virtual asio::awaitable<bool> send_data(Buffer data) = 0;
  virtual asio::awaitable<bool> send_trailers(Metadata trailers) = 0;
  virtual asio::awaitable<bool> end() = 0;

  // Headers every answer head of this exchange carries after its own (the cross-origin layer).
  void add_answer_headers(Metadata headers) {
    for (auto& h : headers) extra_answer_headers_.push_back(std::move(h));
  }

 protected:
  RequestHead head_;
  CallExtensions extensions_;
  Metadata extra_answer_headers_;
};

}  // namespace nolt::grpc
