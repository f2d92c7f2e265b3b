// The server side of an HTTP/2 connection: every request stream becomes an HttpExchange and is
// handed to the handler as soon as its headers are complete; the body is read on demand.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/grpc/exchange.h"
#include "common/grpc/h2_session.h"
#include "common/grpc/handler.h"

namespace nolt::grpc {

// Serves the connection until it ends. `initial` holds bytes already read from the socket
// (the protocol detection's), the connection preface included.
void serve_http2(Socket socket, H2Settings settings, std::shared_ptr<const ExchangeHandler> handler,
                 CallExtensions extensions, std::span<const std::uint8_t> initial = {});

}  // namespace nolt::grpc
