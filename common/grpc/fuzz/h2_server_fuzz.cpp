// Fuzz target of a server connection: the input after its first byte is what a client sends on
// one connection, delivered in chunks (each a read of its own) and followed by the end of its
// sending side, to the server with an echo service (every request message is answered with
// itself). The first byte picks the web layer (bit 0: then the bytes may be HTTP/1.1 too) and the
// chunk size. The run ends when the server has let go of the connection: a connection that
// outlives its peer's input and end is a hang (libFuzzer's -timeout).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>

#include "common/grpc/codec.h"
#include "common/grpc/router.h"
#include "common/grpc/server.h"
#include "common/grpc/tuple_token.h"

namespace {

namespace asio = boost::asio;
using namespace nolt::grpc;
using local = asio::local::stream_protocol;

asio::awaitable<void> echo(std::shared_ptr<GrpcCall> call) {
  for (;;) {
    auto m = co_await call->read_message(kDefaultReceiveLimit);
    if (!m) co_return co_await call->finish(m.error());
    if (!*m) break;
    if (!co_await call->send_message(Codec<Buffer>::encode(**m).value())) co_return;
  }
  co_await call->finish(nolt::Status());
}

// Each chunk is written once the server has taken the one before and waits again, so it arrives
// as a read of its own: how the bytes are cut is the input's, not the scheduler's. A chunk the
// socket cannot take whole waits while the server runs (and the drain takes its answers), so a
// server that answers more than the socket holds is backpressure, not a hang of the target.
void send(asio::io_context& io, local::socket& peer, std::span<const std::uint8_t> bytes,
          std::size_t chunk) {
  boost::system::error_code ec;
  peer.non_blocking(true, ec);
  while (!bytes.empty() && !ec) {
    std::span<const std::uint8_t> piece = bytes.first(std::min(chunk, bytes.size()));
    bytes = bytes.subspan(piece.size());
    while (!piece.empty() && !ec) {
      const std::size_t n = peer.write_some(asio::buffer(piece.data(), piece.size()), ec);
      piece = piece.subspan(n);
      if (ec == asio::error::would_block) {
        ec = {};
        if (io.run_one() == 0) return;  // nothing left to run: the server is gone
      }
    }
    while (io.poll() > 0) {
    }
  }
  peer.shutdown(local::socket::shutdown_send, ec);
}

asio::awaitable<void> drain(local::socket& peer) {
  std::uint8_t sink[16384];
  for (;;) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(sink), kTuple);
    if (ec) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  asio::io_context io;
  auto router = std::make_shared<Router>();
  router->add_service("nolt.fuzz.Echo", echo);
  ServerOptions options;
  if (data[0] & 1) options.web = WebLayer{[](std::string_view) { return true; }};
  Server server(router, std::move(options));

  local::socket ours(asio::make_strand(io)), peer(io);
  asio::local::connect_pair(ours, peer);
  server.serve_connection(Socket(std::move(ours)), CallExtensions{"fuzz"});
  const std::size_t chunk = 1 + (data[0] >> 1) * 64;
  asio::co_spawn(io, drain(peer), asio::detached);
  send(io, peer, std::span(data + 1, size - 1), chunk);
  io.run();
  return 0;
}
