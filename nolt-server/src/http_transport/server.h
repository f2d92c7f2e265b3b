// Serving a router on a listening socket: each connection on its own strand, as HTTP/2 when it
// opens with the HTTP/2 preface (streams served concurrently), else as HTTP/1.1 (requests in
// order, keep-alive, protocol upgrades handed to the answer's callback). HEAD is answered
// without a body; request bodies are read on demand.
//
// The accept loop never ends on its own: connection refused, reset or aborted are skipped at
// once; any other accept error is logged ("accept error: {}") and accepting pauses for
// `accept_error_pause`. Only a closed acceptor or a cancelled task ends it, with the context
// "{} listener failed".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/async/spawn.h"
#include "common/core/error.h"
#include "nolt-server/src/http_transport/router.h"
#include "nolt-server/src/http_transport/transport.h"

namespace nolt_server::http_transport {

struct ListenerOptions {
  std::chrono::milliseconds accept_error_pause{1000};
};

asio::awaitable<nolt::Result<void>> http_listener_task(std::string name,
                                                       asio::ip::tcp::acceptor listener,
                                                       RouterRef router, ListenerOptions = {});
// The Unix form keeps the socket file's guard for as long as it serves.
asio::awaitable<nolt::Result<void>> http_listener_task(std::string name, UnixListener listener,
                                                       RouterRef router, ListenerOptions = {});

// Logs "HTTP listener starting" (fields address: the local address as the system reports it, or
// the socket path; listener: the name) and starts the listener task; the handle goes to the
// listener task set that start-up supervises.
using ListenerTask = nolt::async::JoinHandle<nolt::Result<void>>;
ListenerTask spawn_http_listener(const asio::any_io_executor& ex, std::string name,
                                 asio::ip::tcp::acceptor listener, RouterRef router,
                                 ListenerOptions options = {});
ListenerTask spawn_http_listener(const asio::any_io_executor& ex, std::string name,
                                 UnixListener listener, RouterRef router,
                                 ListenerOptions options = {});

}  // namespace nolt_server::http_transport
