// HTTP/1.1 requests that reach the server a few bytes a read get the answers they get whole:
// chunked bodies cut inside chunk sizes, last chunks, extensions and trailers, with a pipelined
// request after them. The server runs on one thread and takes each piece before the next is sent.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/grpc/framing.h"
#include "common/grpc/server.h"
#include "common/grpc/tests/echo_service.h"
#include "common/grpc/tests/proto/echo.pb.h"

namespace nolt::grpc {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using local = asio::local::stream_protocol;

// Everything the server writes on a connection that sends `pieces` one read each and then ends.
std::string serve_in_pieces(const std::vector<std::string>& pieces) {
  asio::io_context io;
  ServerOptions options;
  options.web = WebLayer{[](std::string_view) { return true; }};
  Server server(test::echo_router(io.get_executor(), std::make_shared<test::EchoProbe>()),
                std::move(options));
  local::socket ours(asio::make_strand(io)), peer(io);
  asio::local::connect_pair(ours, peer);
  server.serve_connection(Socket(std::move(ours)), CallExtensions{"pieces"});
  boost::system::error_code ec;
  for (const std::string& piece : pieces) {
    asio::write(peer, asio::buffer(piece), ec);
    while (io.poll() > 0) {
    }
  }
  peer.shutdown(local::socket::shutdown_send, ec);
  io.run();
  std::string out;
  asio::read(peer, asio::dynamic_buffer(out), ec);
  return out;
}

struct Answer {
  unsigned status;
  int messages;  // Collect's count, or -1 for an answer that is not one
};

// The answers in what the server wrote, in order.
std::vector<Answer> answers(std::string_view bytes) {
  std::vector<Answer> out;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    boost::system::error_code ec;
    std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !parser.is_done()) {
      ADD_FAILURE() << "an answer does not parse: " << ec.message() << "\n" << bytes;
      break;
    }
    bytes.remove_prefix(used);
    const std::string& body = parser.get().body();
    Answer a{parser.get().result_int(), -1};
    grpctest::Summary summary;
    if (body.size() >= kFramePrefix && body[0] == 0 &&
        summary.ParseFromArray(
            body.data() + kFramePrefix,
            static_cast<int>(get_length(reinterpret_cast<const std::uint8_t*>(body.data()))))) {
      a.messages = static_cast<int>(summary.messages());
    }
    out.push_back(a);
  }
  return out;
}

std::string framed(const std::string& payload) {
  grpctest::Chunk c;
  c.set_payload(payload);
  return std::string(frame_bytes(c.SerializeAsString()).view());
}

constexpr std::string_view kCollect =
    "POST /nolt.grpctest.Echo/Collect HTTP/1.1\r\nhost: x\r\n"
    "content-type: application/grpc-web\r\ntransfer-encoding: chunked\r\n\r\n";
constexpr std::string_view kPreflight =
    "OPTIONS /nolt.grpctest.Echo/Collect HTTP/1.1\r\nhost: x\r\norigin: http://a\r\n\r\n";

TEST(Http1Pieces, ChunkedBodiesCutAnywhereGetTheAnswerOfTheWholeRequest) {
  const std::string one = framed("abc");
  const std::string half = one.substr(0, 4), rest = one.substr(4);
  struct Case {
    const char* name;
    std::string body;  // the chunked body after kCollect's head
    int messages;      // what Collect counts, -1: the call gets no answer
  };
  const Case cases[] = {
      {"empty body", "0\r\n\r\n", 0},
      {"empty body, size with leading zeros", "000\r\n\r\n", 0},
      {"empty body with an extension", "0;ext=1\r\n\r\n", 0},
      {"empty body with a trailer", "0\r\nx-trailer: y\r\n\r\n", 0},
      {"one message", fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", one.size(), one), 1},
      {"one message in two chunks",
       fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", half.size(), half, rest.size(), rest),
       1},
      {"two messages", fmt::format("{:x}\r\n{}{}\r\n0\r\n\r\n", 2 * one.size(), one, one), 2},
      {"a chunk size that is not hex", "zz\r\n\r\n", -1},
  };
  struct Split {
    const char* name;
    std::size_t first;  // bytes in the first piece, 0 for the head alone
    std::size_t each;   // bytes in every later piece
  };
  const Split splits[] = {
      {"the body a byte at a time", 0, 1},
      {"every byte apart", 1, 1},
      {"the body two bytes at a time", 0, 2},
      {"three body bytes with the head, then bytes", kCollect.size() + 3, 1},
      {"four body bytes with the head, then bytes", kCollect.size() + 4, 1},
      {"the body three bytes at a time", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = std::string(kCollect) + c.body + std::string(kPreflight);
    const std::string whole = serve_in_pieces({request});
    auto got = answers(whole);
    if (c.messages < 0) {
      EXPECT_TRUE(got.empty()) << whole;
    } else {
      ASSERT_EQ(got.size(), 2u) << whole;
      EXPECT_EQ(got[0].status, 200u);
      EXPECT_EQ(got[0].messages, c.messages) << whole;
      EXPECT_EQ(got[1].status, 200u);
    }
    for (const Split& s : splits) {
      SCOPED_TRACE(s.name);
      std::vector<std::string> pieces;
      std::size_t at = s.first == 0 ? kCollect.size() : s.first;
      pieces.push_back(request.substr(0, at));
      for (; at < request.size(); at += s.each) pieces.push_back(request.substr(at, s.each));
      EXPECT_EQ(serve_in_pieces(pieces), whole);
    }
  }
}

}  // namespace
}  // namespace nolt::grpc
