// Fuzz target of a server's HTTP/2 connection: the input after its first byte is what a client
// sends on one connection after the HTTP/2 preface, delivered in chunks and followed by the end of
// its sending side, to the server with an echo service (every request message is answered with
// itself). The first byte picks the web layer (bit 0) and the chunk size. The run ends when the
// server has let go of the connection: a connection that outlives its peer's input and end is a
// hang (libFuzzer's -timeout). HTTP/1.1 is left out: Boost 1.81's Beast parser asserts (debug
// builds) on an empty chunked body that arrives a byte at a time, which Beast fixed later.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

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

asio::awaitable<void> send(local::socket& peer, std::span<const std::uint8_t> bytes,
                           std::size_t chunk) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(chunk, bytes.size());
    auto [ec, written] = co_await asio::async_write(peer, asio::buffer(bytes.data(), n), kTuple);
    if (ec) co_return;
    bytes = bytes.subspan(n);
  }
  boost::system::error_code ec;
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
  constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::vector<std::uint8_t> bytes(preface.begin(), preface.end());
  bytes.insert(bytes.end(), data + 1, data + size);
  asio::co_spawn(io, send(peer, bytes, chunk), asio::detached);
  asio::co_spawn(io, drain(peer), asio::detached);
  io.run();
  return 0;
}
