// grpc++ as the independent peer: its client against our server, and our client against its
// server.
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/grpc/client.h"
#include "common/grpc/tests/echo_service.h"
#include "common/grpc/tests/proto/echo.grpc.pb.h"
#include "common/testing/run_io.h"

namespace nolt::grpc {
namespace {

namespace asio = boost::asio;
using grpctest::Chunk;
using grpctest::Echo;
using grpctest::StatusRequest;
using grpctest::Summary;

// 16 MiB, above the 4 MiB that grpc++ accepts by default. It is the receive limit of the grpc++
// client, of the grpc++ server and of our client's calls, and the 6 MiB messages below depend on
// it.
constexpr int kBig = 16 << 20;

Chunk chunk(std::string payload) {
  Chunk c;
  c.set_payload(std::move(payload));
  return c;
}

std::unique_ptr<Echo::Stub> stub_for(const std::string& target) {
  ::grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kBig);
  // The channel connects lazily, so a wrong target shows up as a failed first call and not here.
  return Echo::NewStub(
      ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args));
}

// Runs each test over TCP (false) and over the Unix socket (true), with a new server for each.
class GrpcppClient : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<Echo::Stub> stub() {
    return stub_for(GetParam() ? "unix:" + server.unix_path()
                               : fmt::format("127.0.0.1:{}", server.port()));
  }
  test::EchoServer server;
};

TEST_P(GrpcppClient, UnaryAndLargeMessages) {
  auto s = stub();
  // With a one-byte tag and a four-byte length, the second size encodes to 4194303 bytes, one
  // below 4 MiB.
  for (std::size_t size : {std::size_t{5}, std::size_t{4194304 - 6}, std::size_t{3} << 20}) {
    ::grpc::ClientContext ctx;
    // A ClientContext serves one call only, so each round makes its own.
    ctx.AddMetadata("echo-header", "v1");
    std::string payload(size, 'q');
    // One odd byte in the middle (size 5 gives "qqrqq") exposes bytes shifted or lost before it,
    // which a uniform run would hide.
    payload[size / 2] = 'r';
    Chunk answer;
    ::grpc::Status st = s->Unary(&ctx, chunk(payload), &answer);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(answer.payload(), payload);
    auto md = ctx.GetServerInitialMetadata();
    auto it = md.find("echo-header");
    ASSERT_NE(it, md.end());
    // The metadata value is a view without a terminating zero, so its length must be passed.
    EXPECT_EQ(std::string(it->second.data(), it->second.size()), "v1");
  }
}

TEST_P(GrpcppClient, ClientStreamAndBidi) {
  auto s = stub();
  {
    ::grpc::ClientContext ctx;
    Summary summary;
    auto writer = s->Collect(&ctx, &summary);
    // The sizes run from 0 to 499, so the first message has an empty payload.
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(writer->Write(chunk(std::string(i, 'c'))));
    writer->WritesDone();
    // The summary is filled in only once Finish() has returned, so it is read after that.
    ASSERT_TRUE(writer->Finish().ok());
    EXPECT_EQ(summary.messages(), 500u);
    // The sum of 0 to 499, which is 124750.
    EXPECT_EQ(summary.bytes(), 499u * 500 / 2);
  }
  {
    ::grpc::ClientContext ctx;
    auto stream = s->Bidi(&ctx);
    for (int i = 0; i < 50; ++i) {
      // Each write waits for its echo before the next, so a server that held its answers back
      // until the request ended would block here.
      ASSERT_TRUE(stream->Write(chunk(std::to_string(i))));
      Chunk back;
      ASSERT_TRUE(stream->Read(&back));  // each echo comes back while the request is open
      EXPECT_EQ(back.payload(), std::to_string(i));
    }
    stream->WritesDone();
    Chunk extra;
    // After the half-close the server must end the stream without a further message.
    EXPECT_FALSE(stream->Read(&extra));
    EXPECT_TRUE(stream->Finish().ok());
  }
}

TEST_P(GrpcppClient, StatusesInHeadersAndInTrailers) {
  auto s = stub();
  // Without a message the status can travel in the first and only header block. After a message it
  // has to come in trailers behind the data.
  for (bool after : {false, true}) {
    ::grpc::ClientContext ctx;
    StatusRequest req;
    req.set_code(5);
    // The two bytes at the end are one UTF-8 character outside ASCII, which has to be
    // percent-encoded on the wire and restored.
    req.set_message("no such run \xc3\xa9");
    req.set_details(std::string("\x01\x02", 2));
    req.set_after_message(after);
    auto reader = s->Fail(&ctx, req);
    int n = 0;
    Chunk m;
    while (reader->Read(&m)) ++n;
    ::grpc::Status st = reader->Finish();
    EXPECT_EQ(n, after ? 1 : 0);
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), req.message());
    EXPECT_EQ(st.error_details(), req.details());
    // Trailing metadata may be read only after Finish() has returned.
    auto trailers = ctx.GetServerTrailingMetadata();
    EXPECT_EQ(trailers.count("x-status-extra"), 1u);
  }
  ::grpc::ClientContext ctx;
  Summary answer;
  EXPECT_EQ(s->Inspect(&ctx, chunk("x"), &answer).error_code(), ::grpc::StatusCode::OK);
}

TEST_P(GrpcppClient, DeadlineAndCancel) {
  auto s = stub();
  {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    Chunk answer;
    // The client's own deadline, or our server's end of the same grpc-timeout, whichever is
    // first to reach the client.
    ::grpc::Status st = s->Hang(&ctx, chunk("x"), &answer);
    EXPECT_TRUE(st.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED ||
                (st.error_code() == ::grpc::StatusCode::CANCELLED &&
                 st.error_message() == "Timeout expired"))
        << st.error_code() << " " << st.error_message();
  }
  // The deadline may pass before the server has started the operation; what started must end.
  EXPECT_TRUE(server.probe().wait_all_ended());
  // The baseline for the second call: 0 or 1, depending on whether the first reached the operation
  // before its deadline.
  int started = server.probe().hang_started;
  ::grpc::ClientContext ctx;
  // Hang blocks the test thread, so another one cancels it, and only once the operation runs, so
  // that the cancel meets a call in progress. The wait is bounded: if the operation never starts,
  // the cancel is still sent and the test goes on.
  std::thread canceller([&] {
    server.probe().wait_for(server.probe().hang_started, started + 1);
    ctx.TryCancel();
  });
  Chunk answer;
  EXPECT_EQ(s->Hang(&ctx, chunk("x"), &answer).error_code(), ::grpc::StatusCode::CANCELLED);
  // The thread uses `ctx`, so it must end before `ctx` is destroyed.
  canceller.join();
  // The client returns without waiting for the server to notice the cancel, so the count is
  // awaited. It includes the earlier Hang if that one started.
  EXPECT_TRUE(server.probe().wait_for(server.probe().hang_cancelled, started + 1));
}

TEST_P(GrpcppClient, ManyConcurrentCallsOnOneChannel) {
  auto s = stub();
  ::grpc::CompletionQueue cq;
  constexpr int kCalls = 256;
  // What one call needs until its completion arrives. The library writes into these fields, so
  // they must stay at one address.
  struct Call {
    ::grpc::ClientContext ctx;
    Chunk answer;
    ::grpc::Status status;
    std::unique_ptr<::grpc::ClientAsyncResponseReader<Chunk>> reader;
  };
  // Sized once and never grown: a ClientContext cannot be moved, and the addresses of the elements
  // are in use.
  std::vector<Call> calls(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    calls[i].reader = s->AsyncUnary(&calls[i].ctx, chunk(std::to_string(i)), &cq);
    // Only registers where the result goes and the tag to report. The call itself was started by
    // AsyncUnary.
    calls[i].reader->Finish(&calls[i].answer, &calls[i].status, &calls[i]);
  }
  for (int i = 0; i < kCalls; ++i) {
    void* tag;
    bool ok;
    // Completions come in whatever order the calls finish. The tags need no matching, because the
    // results are examined only after all 256 have arrived.
    ASSERT_TRUE(cq.Next(&tag, &ok));
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(calls[i].status.ok()) << i;
    EXPECT_EQ(calls[i].answer.payload(), std::to_string(i));
  }
}

// The names make a failure read as tcp or unix instead of a bare index.
INSTANTIATE_TEST_SUITE_P(TcpAndUnix, GrpcppClient, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "unix" : "tcp"; });

// ---- Our client against grpc++'s server -------------------------------------------------------

class GrpcppEcho final : public Echo::Service {
 public:
  ::grpc::Status Unary(::grpc::ServerContext* ctx, const Chunk* req, Chunk* out) override {
    auto md = ctx->client_metadata();
    // Initial metadata must be added before the answer is sent, and a call without the header gets
    // none back.
    if (auto it = md.find("echo-header"); it != md.end())
      ctx->AddInitialMetadata("echo-header", std::string(it->second.data(), it->second.size()));
    *out = *req;
    return ::grpc::Status::OK;
  }
  ::grpc::Status Collect(::grpc::ServerContext*, ::grpc::ServerReader<Chunk>* reader,
                         Summary* out) override {
    Chunk c;
    // Read() returns false once the client has half-closed, or when the call is broken.
    while (reader->Read(&c)) {
      out->set_messages(out->messages() + 1);
      out->set_bytes(out->bytes() + c.payload().size());
    }
    return ::grpc::Status::OK;
  }
  ::grpc::Status Bidi(::grpc::ServerContext*,
                      ::grpc::ServerReaderWriter<Chunk, Chunk>* stream) override {
    Chunk c;
    while (stream->Read(&c)) stream->Write(c);
    return ::grpc::Status::OK;
  }
  ::grpc::Status Fail(::grpc::ServerContext* ctx, const StatusRequest* req,
                      ::grpc::ServerWriter<Chunk>* writer) override {
    // Writing a message sends the initial headers first, which forces the status into the
    // trailers.
    if (req->after_message()) writer->Write(chunk("before"));
    ctx->AddTrailingMetadata("x-status-extra", "yes");
    // The cast passes the requested number through, so a test chooses the status by its code.
    return ::grpc::Status(static_cast<::grpc::StatusCode>(req->code()), req->message(),
                          req->details());
  }
  ::grpc::Status Hang(::grpc::ServerContext* ctx, const Chunk*, Chunk*) override {
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Reached when the client cancels or its deadline passes. The loop above polls, as a
    // synchronous handler is not woken by either.
    return ::grpc::Status::CANCELLED;
  }
};

class OurClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ::grpc::ServerBuilder builder;
    // Port 0 lets the kernel choose a free one, which BuildAndStart() stores in port_. It stays 0
    // if the bind fails.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    builder.SetMaxReceiveMessageSize(kBig);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_GT(port_, 0);
    // The threads must run before the first run(), which only waits on the test thread while they
    // do the work.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto conn = run(ClientConnection::connect(io_.get_executor(),
                                              TcpEndpoint{"127.0.0.1", std::uint16_t(port_)}));
    ASSERT_TRUE(conn) << conn.error().to_string();
    conn_ = *conn;
  }
  void TearDown() override {
    // The connection goes first, while the threads can still run what its end leaves to do.
    // Dropping the work guard then lets io_.run() return, so the joins finish. A shutdown deadline
    // of now cancels calls still open on the server instead of waiting for them.
    conn_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
    server_->Shutdown(std::chrono::system_clock::now());
  }
  template <typename T>
  T run(asio::awaitable<T> work) {
    return nolt::testing::wait_on(io_, std::move(work));
  }
  static CallOptions options(std::string method, Metadata md = {}) {
    CallOptions o;
    o.path = "/nolt.grpctest.Echo/" + method;
    o.metadata = std::move(md);
    o.receive_limit = kBig;
    return o;
  }

  asio::io_context io_;
  // Keeps io_.run() from returning while no call is in progress, as between two calls of a test.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  // The server only borrows the service. Declared before server_, it is destroyed after it.
  GrpcppEcho service_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
  std::shared_ptr<ClientConnection> conn_;
};

TEST_F(OurClient, UnaryWithMetadataAndLargeMessages) {
  // From an empty payload to 6 MiB, which passes only because both sides raise their limits to
  // kBig.
  for (std::size_t size : {std::size_t{0}, std::size_t{7}, std::size_t{6} << 20}) {
    std::string payload(size, 'z');
    auto answer = run(
        conn_->unary<Chunk>(options("Unary", {{std::string("echo-header"), "v"}}), chunk(payload)));
    ASSERT_TRUE(answer) << fmt::format("{}", answer.error());
    EXPECT_EQ(answer->payload(), payload);
  }
}

TEST_F(OurClient, StreamsBothWays) {
  auto [summary, echoed] =
      run([](std::shared_ptr<ClientConnection> c, CallOptions collect_opts,
             CallOptions bidi_opts) -> asio::awaitable<std::pair<Summary, int>> {
        auto collect = co_await c->start_call(std::move(collect_opts));
        for (int i = 0; i < 300; ++i)
          co_await collect->send_message(*Codec<Chunk>::encode(chunk(std::string(i, 'x'))));
        co_await collect->close_send();
        auto raw = co_await collect->read_message();
        Summary s;
        // The result has two layers: the outer fails on an error, the inner is empty at the end of
        // the stream. If there is no message, `s` stays at zero and the sums below fail instead of
        // an empty value being decoded.
        if (raw && *raw) s = *Codec<Summary>::decode(**raw);
        EXPECT_TRUE((co_await collect->status()).ok());
        auto bidi = co_await c->start_call(std::move(bidi_opts));
        int n = 0;
        for (int i = 0; i < 30; ++i) {
          co_await bidi->send_message(*Codec<Chunk>::encode(chunk(std::to_string(i))));
          auto back = co_await bidi->read_message();
          // Counts only echoes that match the number just sent, so one lost, changed or out of
          // order leaves `n` below 30.
          if (back && *back && Codec<Chunk>::decode(**back)->payload() == std::to_string(i)) ++n;
        }
        co_await bidi->close_send();
        auto end = co_await bidi->read_message();
        // A clean end: the read succeeded and there was no message. An error would fail the first
        // half.
        EXPECT_TRUE(end && !*end);
        EXPECT_TRUE((co_await bidi->status()).ok());
        co_return std::pair{s, n};
      }(conn_, options("Collect"), options("Bidi")));
  EXPECT_EQ(summary.messages(), 300u);
  // The sum of the sizes 0 to 299, which is 44850.
  EXPECT_EQ(summary.bytes(), 299u * 300 / 2);
  EXPECT_EQ(echoed, 30);
}

TEST_F(OurClient, StatusesFromHeadersAndTrailers) {
  for (bool after : {false, true}) {
    StatusRequest req;
    req.set_code(7);
    // The percent sign checks that our client decodes grpc-message: it arrives as %25 and must
    // read as "%".
    req.set_message("not yours: 50%");
    req.set_details("\x03\x04");
    req.set_after_message(after);
    auto [n, status] = run([](std::shared_ptr<ClientConnection> c, CallOptions o,
                              StatusRequest r) -> asio::awaitable<std::pair<int, Status>> {
      auto call = co_await c->start_call(std::move(o));
      co_await call->send_message(*Codec<StatusRequest>::encode(r));
      co_await call->close_send();
      int count = 0;
      for (;;) {
        auto m = co_await call->read_message();
        // Leaves on an error as well as on the end of the stream. The status read next tells which
        // it was.
        if (!m || !*m) break;
        ++count;
      }
      co_return std::pair{count, co_await call->status()};
    }(conn_, options("Fail"), req));
    EXPECT_EQ(n, after ? 1 : 0);
    EXPECT_EQ(status.code, StatusCode::permission_denied);
    EXPECT_EQ(status.message, "not yours: 50%");
    EXPECT_EQ(status.details, "\x03\x04");
    EXPECT_NE(find_header(status.metadata, "x-status-extra"), nullptr);
  }
  // grpc++ itself answers a method the service does not have, so this status comes from the
  // library and not from GrpcppEcho.
  auto missing = run(conn_->unary<Chunk>(options("NoSuchMethod"), chunk("")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, StatusCode::unimplemented);
}

TEST_F(OurClient, DeadlineEndsTheCallOnBothSides) {
  CallOptions o = options("Hang");
  // Hang returns only on a cancel or a passed deadline, so this timeout is what ends the call.
  o.timeout = std::chrono::milliseconds(100);
  auto answer = run(conn_->unary<Chunk>(std::move(o), chunk("")));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, StatusCode::deadline_exceeded);
  // The connection is still good for the next call.
  EXPECT_TRUE(run(conn_->unary<Chunk>(options("Unary"), chunk("after"))));
}

}  // namespace
}  // namespace nolt::grpc
