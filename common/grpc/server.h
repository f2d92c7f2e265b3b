// Server: accepts connections on a TCP or Unix listener and serves every call through a Router.
//
// Without the web layer (the local Unix socket) every connection speaks HTTP/2 only. With it
// (the hosted TCP port) each connection is HTTP/2 when it opens with the HTTP/2 preface and
// HTTP/1.1 otherwise, and every request passes, outermost first:
//  1. the cross-origin layer: "vary" on every answer, "access-control-allow-origin" echoing an
//     allowed origin; OPTIONS is a preflight answered 200 at once with "access-control-allow-
//     methods" "POST,OPTIONS" and "access-control-allow-headers" "*"; other answers also get
//     "access-control-expose-headers" "*". It never refuses.
//  2. the gRPC-web translation: a gRPC-web content type with POST becomes a call in that form,
//     with another method 405; any other HTTP/1.x request is answered 400; other HTTP/2
//     requests are native gRPC.
// Every call is bounded by its "grpc-timeout": when it passes the call ends with status 1
// "Timeout expired" and the operation is cancelled and abandoned.
//
// Connections and their streams run concurrently, each connection on a strand of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/core/error.h"
#include "common/grpc/h2_session.h"
#include "common/grpc/handler.h"
#include "common/grpc/router.h"

namespace nolt::grpc {

struct WebLayer {
  // The allowed-origin test: the request's "origin" value is echoed when this accepts it.
  std::function<bool(std::string_view origin)> origin_allowed;
};

struct ServerOptions {
  std::optional<WebLayer> web;
  H2Settings h2;
};

class Server {
 public:
  Server(std::shared_ptr<const Router> router, ServerOptions options);

  // Accepts until accepting fails for good (errors of the kinds connection aborted or reset,
  // broken pipe, interrupted, would block and timed out are skipped); every connection is served
  // concurrently. Completes only with that error.
  asio::awaitable<Result<void>> serve(asio::ip::tcp::acceptor& acceptor);
  asio::awaitable<Result<void>> serve(asio::local::stream_protocol::acceptor& acceptor);

  // Serves one accepted connection; its socket's executor must be a strand. The connection
  // keeps what it needs alive: the server may go before its connections.
  void serve_connection(Socket socket, CallExtensions extensions) const;

 private:
  bool web_ = false;
  H2Settings h2_;
  std::shared_ptr<const ExchangeHandler> handler_;
};

}  // namespace nolt::grpc
