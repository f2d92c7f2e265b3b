// The server side of an HTTP/1.1 connection (the hosted listener's browsers): requests are served
// one after the other, each as an HttpExchange whose answer is written with chunked transfer
// coding. HTTP/1.1 has no trailers, so the layers above never send any here.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "common/grpc/exchange.h"
#include "common/grpc/h2_session.h"
#include "common/grpc/handler.h"

namespace nolt::grpc {

// Serves the connection until the peer closes it or asks to; `initial` holds bytes already read.
asio::awaitable<void> serve_http1(Socket socket, std::shared_ptr<const ExchangeHandler> handler,
                                  CallExtensions extensions,
                                  std::vector<std::uint8_t> initial = {});

}  // namespace nolt::grpc
