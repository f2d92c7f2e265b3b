// HTTP/2 on the HTTP listeners: a connection that opens with the HTTP/2 preface is served by the
// transport's HTTP/2 session, each stream one request through the same router. Protocol
// upgrades do not exist in HTTP/2; a 101 answer becomes 500 there.
#pragma once

#include <cstdint>
#include <span>

#include "common/grpc/h2_session.h"
#include "nolt-server/src/http_transport/router.h"

namespace nolt_server::http_transport {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// `socket`'s executor must be a strand; `initial` holds the bytes read so far, the preface
// included.
void serve_http2_connection(nolt::grpc::Socket socket, RouterRef router,
                            std::span<const std::uint8_t> initial);

}  // namespace nolt_server::http_transport
