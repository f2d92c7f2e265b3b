// The native gRPC listener in both modes, with grpc++ (stubs of our schema) and our own client
// as peers: routing by exact path, operations not built yet, the receive limit, the bearer hooks
// of local mode and the bind failures.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/grpc/client.h"
#include "common/testing/run_io.h"
#include "nolt-server/src/rpc/native_grpc.h"
#include "nolt-server/tests/unbuilt_service_support.h"
#include "proto/nolt.grpc.pb.h"
#include "proto/nolt_local_v1.grpc.pb.h"

namespace nolt {
// Readable failures.
void PrintTo(const Status& s, std::ostream* os) {
  *os << fmt::format("{}", s);
}
}  // namespace nolt

namespace nolt_server {
namespace {

namespace asio = boost::asio;
using nolt::Status;
using nolt::StatusCode;
using nolt::StatusResult;
using nolt::grpc::Answer;
using nolt::grpc::AnswerStream;
using nolt::grpc::Buffer;
using nolt::grpc::CallOptions;
using nolt::grpc::ClientConnection;
using nolt::grpc::Codec;
using nolt::grpc::Request;
using nolt::grpc::RequestStream;
using nolt::grpc::StreamAnswer;
using nolt::grpc::StreamingRequest;

// Implements a few operations; the rest answer as not built.
class SomeOperations : public testing::UnbuiltService {
 public:
  // Answers with the length of the project id, so a test can tell that the request arrived whole:
  // "abc" comes back as 3.
  rpc::Reply<nolt::GetRunResponse> get_run(Request<nolt::GetRunRequest> r) override {
    Answer<nolt::GetRunResponse> a;
    a.message.set_global_version(r.message.project_id().size());
    co_return a;
  }
  rpc::Reply<nolt::IngestAck> ingest_metrics(StreamingRequest<nolt::MetricsBatch> r) override {
    Answer<nolt::IngestAck> a;
    for (;;) {
      // Two layers to check, in this order: an empty optional is the normal end of the stream,
      // while a present value may still hold an error, which ends the call with that status.
      auto batch = co_await r.stream.next();
      if (!batch) break;
      if (!*batch) co_return std::unexpected(batch->error());
      a.message.set_accepted_points(a.message.accepted_points() + (*batch)->points_size());
    }
    co_return a;
  }
  // The two bidirectional methods take the same messages; the acks tell which one answered.
  rpc::StreamReply<nolt::IngestAck> ingest_metrics_bidi(
      StreamingRequest<nolt::MetricsBatch> r) override {
    // The request stream moves into the returned answer stream, so batches are read as acks are
    // asked for, after this method has already returned.
    co_return StreamAnswer<nolt::IngestAck>{{}, std::make_unique<Acks>(std::move(r.stream), 0)};
  }
  rpc::StreamReply<nolt::IngestAck> import_stream(StreamingRequest<nolt::MetricsBatch> r) override {
    co_return StreamAnswer<nolt::IngestAck>{{}, std::make_unique<Acks>(std::move(r.stream), 1000)};
  }

 private:
  struct Acks final : AnswerStream<nolt::IngestAck> {
    Acks(RequestStream<nolt::MetricsBatch> in, int base) : in(std::move(in)), base(base) {}
    // Each pull reads one batch and gives one ack with base plus its points, here 0 + 2 or 1000 +
    // 2. The end of the requests also ends the acks.
    boost::asio::awaitable<std::optional<StatusResult<nolt::IngestAck>>> next() override {
      auto batch = co_await in.next();
      if (!batch) co_return std::nullopt;
      if (!*batch) co_return StatusResult<nolt::IngestAck>(std::unexpected(batch->error()));
      nolt::IngestAck ack;
      ack.set_accepted_points(base + (*batch)->points_size());
      co_return ack;
    }
    RequestStream<nolt::MetricsBatch> in;
    int base;
  };
};

// A pool that runs the listener and our client; the listener's outcome is kept.
class Listener {
 public:
  explicit Listener(rpc::NativeGrpcSetup setup) {
    // Only queued here; the listener begins once the threads below run the io_context. use_future
    // keeps its result for ended().
    outcome_ = asio::co_spawn(io_, serve_native_grpc(std::move(setup), ops_), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Listener() {
    // A healthy listener does not end by itself, so the context is stopped first; joining before
    // that would wait forever. The threads must be joined before the members they use are
    // destroyed.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <typename T>
  T run(asio::awaitable<T> work) {
    return nolt::testing::wait_on(io_, std::move(work));
  }
  // Connects once the listener listens (it binds on its own, asynchronously).
  std::shared_ptr<ClientConnection> connect(nolt::grpc::Endpoint ep) {
    // A refused connection may only mean that the socket is not bound yet, so failures are retried
    // for up to 30 seconds. After that the test is marked failed and the caller gets a null
    // connection.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto c = run(ClientConnection::connect(io_.get_executor(), ep));
      if (c) return *c;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << c.error().to_string();
        return nullptr;
      }
      std::this_thread::yield();
    }
  }
  // The listener's result once it ended (it ends only by failing).
  std::optional<nolt::Result<void>> ended(std::chrono::seconds wait) {
    // Nothing is returned while the listener still runs. Once a result has been returned the
    // future is spent, so ended() must not be called again.
    if (outcome_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return outcome_.get();
  }

 private:
  asio::io_context io_;
  // Keeps the threads in run() even when nothing is pending, for instance before the first
  // connection or after the listener has failed.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<rpc::NoltService> ops_ = std::make_shared<SomeOperations>();
  std::future<nolt::Result<void>> outcome_;
  std::vector<std::thread> threads_;
};

std::uint16_t free_port() {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor closes on return, which releases the
  // port for the listener to bind.
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

rpc::HostedGrpcSetup hosted(std::uint16_t port) {
  auto policy = http_transport::parse_origin_policy(http_transport::kHostedDefaultOrigins);
  EXPECT_TRUE(policy);
  // The policy is moved out of the parse result, so the result must not be used after this; the
  // setup shares it as const.
  return {startup::SocketAddress(asio::ip::make_address("127.0.0.1"), port),
          std::make_shared<const http_transport::BrowserOriginPolicy>(std::move(*policy))};
}

// Takes the path and message bytes as they are, so tests can send paths that no generated stub
// would produce.
StatusResult<Buffer> raw_unary(Listener& l, ClientConnection& conn, std::string path,
                               std::string message, nolt::grpc::Metadata md = {}) {
  CallOptions o;
  o.path = std::move(path);
  o.metadata = std::move(md);
  return l.run(conn.unary(std::move(o), nolt::grpc::frame_bytes(message)));
}

class Hosted : public ::testing::Test {
 protected:
  // The order of these members matters: the listener needs the port, and the connection needs the
  // listener. Destruction runs in reverse, so the connection goes before the io_context it runs
  // on.
  std::uint16_t port = free_port();
  Listener listener{hosted(port)};
  std::shared_ptr<ClientConnection> conn =
      listener.connect(nolt::grpc::TcpEndpoint{"127.0.0.1", port});
};

TEST_F(Hosted, PathsMatchExactlyAndUnbuiltMethodsAnswerUnimplemented) {
  nolt::GetRunRequest req;
  req.set_project_id("abc");
  std::string bytes = req.SerializeAsString();
  struct Case {
    const char* path;
    std::optional<StatusCode> refused;
  };
  // A query string is ignored, but letter case, a trailing slash and extra letters all count.
  // ListRunz and QueryChars differ from a likely name in one letter at equal length, which a match
  // on length or prefix would miss. The local control service is unknown in this mode.
  const Case cases[] = {
      {"/nolt.Nolt/GetRun", {}},
      {"/nolt.Nolt/GetRun?x=1", {}},
      {"/nolt.Nolt/getrun", StatusCode::unimplemented},
      {"/nolt.Nolt/GetRun/", StatusCode::unimplemented},
      {"/nolt.Nolt/GetRunX", StatusCode::unimplemented},
      {"/nolt.Nolt/ListRunz", StatusCode::unimplemented},
      {"/nolt.Nolt/QueryChars", StatusCode::unimplemented},
      {"/nolt.Nolt/", StatusCode::unimplemented},
      {"/nolt.local.v1.LocalRuntimeControl/GetActivity", StatusCode::unimplemented},
      {"/other.Service/Method", StatusCode::unimplemented},
  };
  for (const Case& c : cases) {
    auto answer = raw_unary(listener, *conn, c.path, bytes);
    if (!c.refused) {
      ASSERT_TRUE(answer) << c.path << ": " << fmt::format("{}", answer.error());
      EXPECT_EQ(Codec<nolt::GetRunResponse>::decode(*answer)->global_version(), 3u) << c.path;
    } else {
      ASSERT_FALSE(answer) << c.path;
      // (The answer's other headers, the cross-origin ones here, come back as metadata.)
      EXPECT_EQ(answer.error().code, *c.refused) << c.path;
      // An unknown path is refused with an empty message, unlike a known method that is not built,
      // whose message below names it. Both carry the same code, so only the text tells them apart.
      EXPECT_EQ(answer.error().message, "") << c.path;
    }
  }
  auto unbuilt = raw_unary(listener, *conn, "/nolt.Nolt/QueryChart", "");
  ASSERT_FALSE(unbuilt);
  EXPECT_EQ(unbuilt.error().code, StatusCode::unimplemented);
  EXPECT_EQ(unbuilt.error().message, "QueryChart is not implemented");
}

TEST_F(Hosted, ReceiveLimitIsFourMebibytes) {
  for (std::size_t size : {std::size_t{4194304}, std::size_t{4194305}}) {
    nolt::GetRunRequest req;
    // Lengths from 2097152 up to 268435455 take four varint bytes, so with the one-byte tag the
    // field adds 5. A size of 4194304 needs a string of 4194299 bytes, and the assertion below
    // confirms the sum.
    req.set_project_id(std::string(size - 5, 'p'));  // tag and a 4-byte length
    std::string bytes = req.SerializeAsString();
    ASSERT_EQ(bytes.size(), size);
    auto answer = raw_unary(listener, *conn, "/nolt.Nolt/GetRun", bytes);
    // The limit itself is still accepted, and one byte more is refused. The echoed length shows
    // that the large message was decoded in full.
    if (size == 4194304) {
      ASSERT_TRUE(answer) << fmt::format("{}", answer.error());
      EXPECT_EQ(Codec<nolt::GetRunResponse>::decode(*answer)->global_version(), size - 5);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().code, StatusCode::out_of_range);
      EXPECT_EQ(answer.error().message,
                "Error, decoded message length too large: found 4194305 bytes, the limit is: "
                "4194304 bytes");
    }
  }
}

TEST_F(Hosted, GrpcppStubsReachTheOperationsOfEachKind) {
  auto stub = nolt::Nolt::NewStub(::grpc::CreateChannel(fmt::format("127.0.0.1:{}", port),
                                                        ::grpc::InsecureChannelCredentials()));
  nolt::MetricsBatch batch;
  batch.add_points();
  batch.add_points();
  {
    ::grpc::ClientContext ctx;
    nolt::IngestAck ack;
    auto writer = stub->IngestMetrics(&ctx, &ack);
    // Three batches of two points each make the single answer 6, so a batch lost or counted twice
    // would show.
    for (int i = 0; i < 3; ++i) writer->Write(batch);
    writer->WritesDone();
    ASSERT_TRUE(writer->Finish().ok());
    EXPECT_EQ(ack.accepted_points(), 6u);
  }
  // Both methods have the same message types, so a mix-up in routing would still decode; the base
  // of 1000 exposes it, as 1002 against 2.
  for (bool import : {false, true}) {
    ::grpc::ClientContext ctx;
    auto stream = import ? stub->ImportMetricsBidi(&ctx) : stub->IngestMetricsBidi(&ctx);
    stream->Write(batch);
    nolt::IngestAck ack;
    // The ack is read while the client's sending side is still open, so an answer held back until
    // the end of the requests would block here.
    ASSERT_TRUE(stream->Read(&ack));
    EXPECT_EQ(ack.accepted_points(), import ? 1002u : 2u);
    stream->WritesDone();
    // WritesDone ends the request stream, so the service's next pull finds no batch and ends the
    // acks; the read then fails without an error and Finish reports OK.
    EXPECT_FALSE(stream->Read(&ack));
    EXPECT_TRUE(stream->Finish().ok());
  }
  ::grpc::ClientContext ctx;
  nolt::ListProjectsResponse projects;
  ::grpc::Status st = stub->ListProjects(&ctx, nolt::ListProjectsRequest(), &projects);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "ListProjects is not implemented");
}

TEST(HostedBind, AnOccupiedAddressEndsTheListenerWithTheTransportError) {
  asio::io_context io;
  // The last argument turns off address reuse for this socket. It stays open through the whole
  // test, so the port remains taken while the listener tries to bind it.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0}, false);
  Listener listener{hosted(taken.local_endpoint().port())};
  auto ended = listener.ended(std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  // The chain runs from the outer error to its cause; 98 is the Linux number for an address in
  // use.
  EXPECT_EQ(ended->error().chain(),
            (std::vector<std::string>{"transport error", "Address already in use (os error 98)"}));
}

// ---- Local mode --------------------------------------------------------------------------------

const std::string kServerToken = "server-token-for-the-test";
// Differs from the server token, so the tests can show that neither token opens the other service.
const std::string kLifecycleToken = "lifecycle-token-for-the-test";

class Local : public ::testing::Test {
 protected:
  Local() {
    char tmpl[] = "/tmp/nolt-rpc-XXXXXX";
    // mkdtemp replaces the X's in place and creates the directory, so each test gets a socket path
    // of its own.
    dir = mkdtemp(tmpl);
    ::chmod(dir.c_str(), 0700);
    socket = (dir / "grpc.sock").string();
  }
  ~Local() override {
    conn.reset();  // before the listener's runtime goes
    // The listener stops before its directory is removed, so the socket file is not deleted under
    // a running server.
    listener.reset();
    std::filesystem::remove_all(dir);
  }
  rpc::LocalGrpcSetup setup() {
    // The control service shares the fixture's drain object, which lets a test see the effect of a
    // shutdown call directly.
    return {socket, std::make_shared<const std::string>(kServerToken),
            std::make_shared<const std::string>(kLifecycleToken),
            std::make_shared<local::LocalControlService>(drain, local::new_activity_tracker(true))};
  }
  // Not part of the constructor, so a test can prepare the socket path before the listener sees
  // it.
  void start() {
    listener = std::make_unique<Listener>(setup());
    conn = listener->connect(nolt::grpc::UnixEndpoint{socket});
  }
  StatusResult<Buffer> call(std::string path, std::string token, std::string message = "") {
    nolt::grpc::Metadata md;
    // An empty token sends no authorization header at all, rather than a header with nothing after
    // "Bearer".
    if (!token.empty()) md.emplace_back("authorization", "Bearer " + token);
    return raw_unary(*listener, *conn, std::move(path), std::move(message), std::move(md));
  }

  std::filesystem::path dir;
  std::string socket;
  std::shared_ptr<ingest::IngestBookkeeping> drain = std::make_shared<ingest::IngestBookkeeping>();
  std::unique_ptr<Listener> listener;
  std::shared_ptr<ClientConnection> conn;
};

TEST_F(Local, EachServiceSitsBehindItsOwnBearer) {
  start();
  // The control service's request skips fields it does not define.
  nolt::GetRunRequest stray;
  stray.set_project_id("unknown to Empty");
  struct Case {
    const char* path;
    std::string token;
    Status refused;  // OK: the call went through
  };
  // The bearer is checked before the method name: NoSuchMethod without a token is unauthenticated,
  // and only a caller with the right token learns that getActivity is unimplemented. A path
  // outside both services needs no token to be told the same.
  const Case cases[] = {
      {"/nolt.local.v1.LocalRuntimeControl/GetActivity", kLifecycleToken, Status()},
      {"/nolt.local.v1.LocalRuntimeControl/GetActivity", kServerToken,
       Status(StatusCode::unauthenticated, "lifecycle authentication required")},
      {"/nolt.local.v1.LocalRuntimeControl/getActivity", kLifecycleToken,
       Status(StatusCode::unimplemented, "")},
      {"/nolt.local.v1.LocalRuntimeControl/NoSuchMethod", "",
       Status(StatusCode::unauthenticated, "lifecycle authentication required")},
      {"/nolt.Nolt/GetRun", kServerToken, Status()},
      {"/nolt.Nolt/GetRun", kLifecycleToken,
       Status(StatusCode::unauthenticated, "authentication required")},
      {"/nolt.Nolt/NoSuchMethod", "",
       Status(StatusCode::unauthenticated, "authentication required")},
      {"/other.Service/Method", "", Status(StatusCode::unimplemented, "")},
  };
  for (const Case& c : cases) {
    // The same bytes go to each path. GetRun reads them as its own request, while GetActivity
    // meets a field its message lacks and must still answer.
    auto answer = call(c.path, c.token, stray.SerializeAsString());
    if (c.refused.ok()) {
      EXPECT_TRUE(answer) << c.path << " " << c.token << ": " << fmt::format("{}", answer.error());
    } else {
      ASSERT_FALSE(answer) << c.path << " " << c.token;
      EXPECT_EQ(answer.error(), c.refused) << c.path << " " << c.token;
    }
  }
  // Comes last because it puts the shared bookkeeping into draining, which would otherwise be in
  // force during the cases above.
  ASSERT_TRUE(call("/nolt.local.v1.LocalRuntimeControl/ShutdownLocal", kLifecycleToken));
  EXPECT_TRUE(drain->draining());
}

TEST_F(Local, Http1IsNotServed) {
  start();
  // The doubled braces are fmt's escape, so curl receives %{http_code}, which it prints as 000
  // when no response arrived.
  std::string cmd = fmt::format(
      "curl -s -o /dev/null -w '%{{http_code}}' --unix-socket {} "
      "http://localhost/nolt.Nolt/GetRun",
      socket);
  // Reading the pipe blocks only the test thread; the listener answers on its own threads, so curl
  // can finish.
  FILE* p = popen(cmd.c_str(), "r");
  char buf[64] = {};
  std::size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  EXPECT_EQ(std::string(buf, n), "000");  // no HTTP answer at all
}

TEST_F(Local, ALeftoverSocketFileEndsTheListenerAtOnce) {
  { std::ofstream(socket) << "left over"; }
  // Built without start(), which would keep trying to connect to a listener that has already
  // ended.
  listener = std::make_unique<Listener>(setup());
  auto ended = listener->ended(std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().message(), "refusing existing Unix socket path " + socket);
  // The refusal must leave the file in place: the listener neither replaces nor removes what it
  // did not create.
  EXPECT_TRUE(std::filesystem::exists(socket));
}

}  // namespace
}  // namespace nolt_server
