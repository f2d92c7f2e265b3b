// Our client against our server, on loopback TCP and on a Unix socket.
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/grpc/client.h"
#include "common/grpc/tests/echo_service.h"
#include "common/grpc/tests/proto/echo.pb.h"
#include "common/testing/run_io.h"

namespace nolt::grpc {
namespace {

namespace asio = boost::asio;
using grpctest::Chunk;
using grpctest::StatusRequest;
using grpctest::Summary;
using test::EchoServer;

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> work) {
  return nolt::testing::wait_on(io, std::move(work));
}

// Built outside the coroutines: gcc 12 mishandles braced temporaries in a co_await.
CallOptions options(std::string method) {
  CallOptions o;
  o.path = "/nolt.grpctest.Echo/" + method;
  return o;
}

Chunk chunk(std::string payload) {
  Chunk c;
  c.set_payload(std::move(payload));
  return c;
}

class ClientServer : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<ClientConnection> connect() {
    Endpoint ep = GetParam() ? Endpoint(UnixEndpoint{server.unix_path()})
                             : Endpoint(TcpEndpoint{"127.0.0.1", server.port()});
    auto conn = run(server.io(), ClientConnection::connect(server.io().get_executor(), ep));
    EXPECT_TRUE(conn) << conn.error().to_string();
    return *conn;
  }
  EchoServer server;
};

TEST_P(ClientServer, UnaryRoundTripCarriesMetadata) {
  auto conn = connect();
  CallOptions options{.path = "/nolt.grpctest.Echo/Unary",
                      .metadata = {{std::string("echo-header"), "v1"}}};
  auto answer = run(server.io(), conn->unary<Chunk>(options, chunk("hello")));
  ASSERT_TRUE(answer) << fmt::format("{}", answer.error());
  EXPECT_EQ(answer->payload(), "hello");
}

TEST_P(ClientServer, LargeMessagesBothWays) {
  auto conn = connect();
  std::string big(4194304 - 8, 'x');
  big[12345] = 'y';
  auto answer =
      run(server.io(), conn->unary<Chunk>({.path = "/nolt.grpctest.Echo/Unary"}, chunk(big)));
  ASSERT_TRUE(answer) << fmt::format("{}", answer.error());
  EXPECT_EQ(answer->payload(), big);
}

TEST_P(ClientServer, ClientStreamAndBidi) {
  auto conn = connect();
  auto result =
      run(server.io(), [&]() -> asio::awaitable<std::pair<Summary, std::vector<std::string>>> {
        auto collect = co_await conn->start_call(options("Collect"));
        for (int i = 0; i < 100; ++i)
          co_await collect->send_message(*Codec<Chunk>::encode(chunk(std::string(i, 'a'))));
        co_await collect->close_send();
        auto raw = co_await collect->read_message();
        Summary summary;
        if (raw && *raw) summary = *Codec<Summary>::decode(**raw);
        Status collected = co_await collect->status();
        EXPECT_TRUE(collected.ok()) << fmt::format("{}", collected);

        auto bidi = co_await conn->start_call(options("Bidi"));
        std::vector<std::string> echoed;
        for (int i = 0; i < 5; ++i) {
          co_await bidi->send_message(*Codec<Chunk>::encode(chunk("m" + std::to_string(i))));
          auto back = co_await bidi->read_message();  // each echo arrives before the next is sent
          if (back && *back) echoed.push_back(Codec<Chunk>::decode(**back)->payload());
        }
        co_await bidi->close_send();
        auto end = co_await bidi->read_message();
        EXPECT_TRUE(end && !*end);
        EXPECT_TRUE((co_await bidi->status()).ok());
        co_return std::pair{summary, echoed};
      }());
  EXPECT_EQ(result.first.messages(), 100u);
  EXPECT_EQ(result.first.bytes(), 99u * 100 / 2);
  EXPECT_EQ(result.second, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
}

// Every message comes back byte for byte and in order, then OK, whether the client reads each
// echo after its write, after all its writes, or only after its half-close (when the server still
// has echoes queued as the request ends).
TEST_P(ClientServer, BidiEchoesEveryMessageWhole) {
  enum class Order { writes_then_reads, all_read_before_half_close, interleaved };
  struct Case {
    const char* name;
    Order order;
    std::vector<std::size_t> sizes;
  };
  const std::vector<std::size_t> mixed = {1, 100, 16 << 10, 64 << 10, 65535, 65536, 300 << 10,
                                          600 << 10};
  const std::vector<std::size_t> descending(mixed.rbegin(), mixed.rend());
  const std::vector<Case> cases = {
      {"mixed sizes, all written then all read", Order::writes_then_reads, mixed},
      {"descending sizes, all written then all read", Order::writes_then_reads, descending},
      {"many small, all written then all read", Order::writes_then_reads,
       std::vector<std::size_t>(64, 7)},
      {"mixed sizes, all read before the half-close", Order::all_read_before_half_close, mixed},
      {"mixed sizes, each read after its write", Order::interleaved, mixed},
  };
  constexpr int kRounds = 50;
  auto conn = connect();
  for (const Case& c : cases) {
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      std::string payload(c.sizes[i], '\0');
      for (std::size_t k = 0; k < payload.size(); ++k)
        payload[k] = static_cast<char>(k * 31 + i * 7 + k / 251);
      sent.push_back(std::move(payload));
    }
    std::vector<Buffer> frames;
    for (const std::string& p : sent) frames.push_back(*Codec<Chunk>::encode(chunk(p)));
    for (int round = 0; round < kRounds; ++round) {
      auto [echoed, status] =
          run(server.io(), [&]() -> asio::awaitable<std::pair<std::vector<std::string>, Status>> {
            auto call = co_await conn->start_call(options("Bidi"));
            std::vector<std::string> back;
            auto read_one = [&]() -> asio::awaitable<bool> {
              auto m = co_await call->read_message();
              if (!m || !*m) co_return false;
              back.push_back(Codec<Chunk>::decode(**m)->payload());
              co_return true;
            };
            for (const Buffer& f : frames) {
              co_await call->send_message(f);
              if (c.order == Order::interleaved) co_await read_one();
            }
            if (c.order == Order::all_read_before_half_close) {
              for (std::size_t i = 0; i < frames.size(); ++i) co_await read_one();
            }
            co_await call->close_send();
            for (;;) {
              bool more = co_await read_one();
              if (!more) break;
            }
            co_return std::pair{std::move(back), co_await call->status()};
          }());
      ASSERT_TRUE(status.ok()) << c.name << ", round " << round << ": " << fmt::format("{}", status);
      ASSERT_EQ(echoed.size(), sent.size()) << c.name << ", round " << round;
      for (std::size_t i = 0; i < sent.size(); ++i)
        ASSERT_TRUE(echoed[i] == sent[i]) << c.name << ", round " << round << ", message " << i;
    }
  }
}

// Large messages of several streams whose DATA frames interleave on one connection each come
// back whole to their own stream: large payloads are read off the socket straight into a
// stream's block, and bytes that landed there but are not in their place must still be moved.
TEST_P(ClientServer, InterleavedLargeStreamsKeepTheirOwnBytes) {
  constexpr int kCalls = 4;
  // Messages of several frames put frames of one stream back to back, the others interleave.
  const std::vector<std::size_t> sizes = {
      70 << 10, 1 << 20, 300 << 10, (1 << 20) + 17, 2 << 20, 64 << 10, 5, (4 << 20) - 64, 3 << 20};
  std::vector<std::vector<std::string>> sent(kCalls);
  std::vector<std::vector<Buffer>> frames(kCalls);
  for (int c = 0; c < kCalls; ++c) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::string payload(sizes[i], '\0');
      for (std::size_t k = 0; k < payload.size(); ++k)
        payload[k] = static_cast<char>(k * 13 + i * 5 + c * 101 + k / 509);
      frames[c].push_back(*Codec<Chunk>::encode(chunk(payload)));
      sent[c].push_back(std::move(payload));
    }
  }
  auto conn = connect();
  auto echoed = run(server.io(), [&]() -> asio::awaitable<std::vector<std::vector<std::string>>> {
    std::vector<std::shared_ptr<ClientCall>> calls;
    for (int c = 0; c < kCalls; ++c) calls.push_back(co_await conn->start_call(options("Bidi")));
    for (std::size_t i = 0; i < sizes.size(); ++i)
      for (int c = 0; c < kCalls; ++c) co_await calls[c]->send_message(frames[c][i]);
    for (auto& call : calls) co_await call->close_send();
    std::vector<std::vector<std::string>> back(kCalls);
    for (int c = 0; c < kCalls; ++c) {
      for (;;) {
        auto m = co_await calls[c]->read_message();
        if (!m || !*m) break;
        back[c].push_back(Codec<Chunk>::decode(**m)->payload());
      }
      Status status = co_await calls[c]->status();
      EXPECT_TRUE(status.ok()) << "call " << c << ": " << fmt::format("{}", status);
    }
    co_return back;
  }());
  for (int c = 0; c < kCalls; ++c) {
    ASSERT_EQ(echoed[c].size(), sent[c].size()) << "call " << c;
    for (std::size_t i = 0; i < sent[c].size(); ++i)
      EXPECT_TRUE(echoed[c][i] == sent[c][i]) << "call " << c << ", message " << i;
  }
}

TEST_P(ClientServer, StatusesBeforeAndAfterMessagesArriveWhole) {
  auto conn = connect();
  for (bool after : {false, true}) {
    StatusRequest req;
    req.set_code(9);
    req.set_message("run is gone: 100% \xc3\xa9");
    req.set_details(std::string("\x00\x01\xff", 3));
    req.set_after_message(after);
    auto [messages, status] = run(server.io(), [&]() -> asio::awaitable<std::pair<int, Status>> {
      auto call = co_await conn->start_call(options("Fail"));
      co_await call->send_message(*Codec<StatusRequest>::encode(req));
      co_await call->close_send();
      int n = 0;
      for (;;) {
        auto m = co_await call->read_message();
        if (!m || !*m) break;
        ++n;
      }
      co_return std::pair{n, co_await call->status()};
    }());
    EXPECT_EQ(messages, after ? 1 : 0);
    EXPECT_EQ(status.code, StatusCode::failed_precondition);
    EXPECT_EQ(status.message, req.message());
    EXPECT_EQ(status.details, req.details());
    EXPECT_EQ(status.metadata, (Status::Metadata{{"x-status-extra", "yes"}}));
  }
}

TEST_P(ClientServer, UnknownPathsAnswerUnimplemented) {
  auto conn = connect();
  for (std::string path : {"/nolt.grpctest.Echo/unary", "/other.Service/Method", "/"}) {
    auto answer = run(server.io(), conn->unary({.path = path}, frame_bytes("")));
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error().code, StatusCode::unimplemented) << path;
    EXPECT_EQ(answer.error().message, "") << path;
  }
  // The answer comes while the client still sends: the status arrives all the same.
  Status early = run(server.io(), [&]() -> asio::awaitable<Status> {
    auto call = co_await conn->start_call(options("Nope"));
    co_await call->send_message(frame_bytes("still sending"));
    co_return co_await call->status();
  }());
  EXPECT_EQ(early.code, StatusCode::unimplemented) << fmt::format("{}", early);
}

TEST_P(ClientServer, DeadlineAndCancelDropTheOperation) {
  auto conn = connect();
  auto answer = run(server.io(), conn->unary({.path = "/nolt.grpctest.Echo/Hang",
                                              .timeout = std::chrono::milliseconds(50)},
                                             *Codec<Chunk>::encode(chunk("x"))));
  ASSERT_FALSE(answer);
  // Our deadline, or the server's end of the same grpc-timeout, whichever arrives first.
  EXPECT_TRUE(answer.error() == Status(StatusCode::deadline_exceeded, "Deadline Exceeded") ||
              answer.error() == Status(StatusCode::cancelled, "Timeout expired"))
      << fmt::format("{}", answer.error());
  // A deadline may pass before the server has started the operation at all; whatever started
  // must end.
  EXPECT_TRUE(server.probe().wait_all_ended());
  int started = server.probe().hang_started;

  auto call = run(server.io(), [&]() -> asio::awaitable<std::shared_ptr<ClientCall>> {
    auto call = co_await conn->start_call(options("Hang"));
    co_await call->send_message(*Codec<Chunk>::encode(chunk("x")));
    co_await call->close_send();
    co_return call;
  }());
  ASSERT_TRUE(server.probe().wait_for(server.probe().hang_started, started + 1));
  run(server.io(), call->cancel());
  EXPECT_TRUE(server.probe().wait_for(server.probe().hang_cancelled, started + 1));
  EXPECT_EQ(run(server.io(), call->status()).code, StatusCode::cancelled);
}

INSTANTIATE_TEST_SUITE_P(TcpAndUnix, ClientServer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "unix" : "tcp"; });

}  // namespace
}  // namespace nolt::grpc
