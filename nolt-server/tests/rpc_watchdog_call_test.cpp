// The watchdog notice call against a grpc++ watchdog (stubs of our schema), and against answers
// a well-behaved server would not send (served by our own transport).
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/grpc/server.h"
#include "common/testing/run_io.h"
#include "nolt-server/src/notifier/watchdog_notice.h"
#include "nolt-server/src/rpc/watchdog_call.h"
#include "proto/nolt.grpc.pb.h"

namespace nolt_server {
namespace {

namespace asio = boost::asio;
using nolt::Status;
using nolt::StatusCode;

// Checks the client side of the lifecycle notice call over real loopback connections. The stub
// here records each request and picks its answer from the run id, while Pool runs the client's
// io_context on its own threads and lets the test thread block on a coroutine. One test talks to a
// grpc++ server. The other serves the same service through the project's own transport, which can
// end a call with OK and no usable message. In both, the server must be listening before Pool
// connects, because the port is chosen at bind time.
class Watchdog final : public nolt::WatchdogService::Service {
 public:
  ::grpc::Status NotifyRunLifecycle(::grpc::ServerContext*,
                                    const nolt::NotifyRunLifecycleRequest* req,
                                    nolt::Empty*) override {
    std::lock_guard lock(mu);
    received.push_back(*req);
    if (req->run_id() == "refused") return ::grpc::Status(::grpc::UNAVAILABLE, "watchdog down");
    return ::grpc::Status::OK;
  }
  std::mutex mu;
  std::vector<nolt::NotifyRunLifecycleRequest> received;
};

class Pool {
 public:
  // The work guard already exists when the threads start, so run() does not return while the
  // context has nothing to do yet.
  Pool() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }
  // stop() makes run() return even with coroutines still pending, such as an accept loop. The
  // joins must follow, since destroying a joinable std::thread terminates the process.
  ~Pool() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  template <typename T>
  T run(asio::awaitable<T> work) {
    return nolt::testing::wait_on(io, std::move(work));
  }
  std::shared_ptr<nolt::grpc::ClientConnection> connect(std::uint16_t port) {
    auto c = run(nolt::grpc::ClientConnection::connect(io.get_executor(),
                                                       nolt::grpc::TcpEndpoint{"127.0.0.1", port}));
    // The streamed text is evaluated only when the check fails, so error() is not read on a
    // successful result.
    EXPECT_TRUE(c) << c.error().to_string();
    return *c;
  }
  // Declared before work_, whose initializer takes this context's executor.
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_{io.get_executor()};
  std::vector<std::thread> threads_;
};

TEST(WatchdogCall, NoticesReachTheWatchdogAndItsStatusComesBack) {
  Watchdog watchdog;
  int port = 0;
  ::grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free one. The number is written to port by BuildAndStart, so it
  // is read only after that.
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&watchdog);
  auto server = builder.BuildAndStart();
  Pool pool;
  auto conn = pool.connect(static_cast<std::uint16_t>(port));

  auto ok = pool.run(
      rpc::call_notify_run_lifecycle(conn, notifier::terminated_notice("p", "r", std::nullopt, 0)));
  EXPECT_TRUE(ok) << fmt::format("{}", ok.error());
  auto refused = pool.run(
      rpc::call_notify_run_lifecycle(conn, notifier::initialized_notice("p", "refused", "name")));
  // ASSERT rather than EXPECT, because the next lines read error(), which a successful result does
  // not have.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::unavailable);
  EXPECT_EQ(refused.error().message, "watchdog down");

  std::lock_guard lock(watchdog.mu);
  // The refused call counts too: the stub records a request before deciding its answer. Stopping
  // here on a wrong size also protects the indexing below.
  ASSERT_EQ(watchdog.received.size(), 2u);
  const auto& terminated = watchdog.received[0];
  EXPECT_EQ(terminated.event(), nolt::RUN_LIFECYCLE_EVENT_TERMINATED);
  // An exit code of 0 equals the protobuf default, so the value alone could not tell a sent 0 from
  // an unset field. Presence is checked first.
  EXPECT_TRUE(terminated.has_exit_code());
  EXPECT_EQ(terminated.exit_code(), 0);
  EXPECT_EQ(terminated.status(), 0);
  EXPECT_FALSE(watchdog.received[1].has_exit_code());
  server->Shutdown(std::chrono::system_clock::now());
}

// Answers OK with an empty body, or with bytes that are no Empty message.
asio::awaitable<void> odd_watchdog(std::shared_ptr<nolt::grpc::GrpcCall> call) {
  auto request = co_await call->read_message(nolt::grpc::kDefaultReceiveLimit);
  // Stays empty if the request cannot be read or decoded, which leads to the answer without a
  // message.
  std::string run_id;
  if (request && *request) {
    auto decoded = nolt::grpc::Codec<nolt::NotifyRunLifecycleRequest>::decode(**request);
    if (decoded) run_id = decoded->run_id();
  }
  co_await call->send_headers();
  // 0x80 has the varint continuation bit set and nothing follows it, so the field tag never ends
  // and parsing must fail.
  if (run_id == "garbage") co_await call->send_message(nolt::grpc::frame_bytes("\x80"));
  // The status is OK on both paths, so the client can only fail by judging the body.
  co_await call->finish(Status());
}

TEST(WatchdogCall, OkAnswersWithoutOneGoodMessageFail) {
  Pool pool;
  auto router = std::make_shared<nolt::grpc::Router>();
  router->add_service("nolt.WatchdogService", odd_watchdog);
  nolt::grpc::Server server(router, {});
  // The constructor binds and listens, so a client that connects before the serve coroutine first
  // runs waits in the backlog instead of being refused.
  asio::ip::tcp::acceptor acceptor(pool.io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(pool.io, server.serve(acceptor), asio::detached);
  auto conn = pool.connect(acceptor.local_endpoint().port());

  auto empty =
      pool.run(rpc::call_notify_run_lifecycle(conn, notifier::initialized_notice("p", "r", "")));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), Status(StatusCode::internal, "Missing response message."));

  auto garbage = pool.run(
      rpc::call_notify_run_lifecycle(conn, notifier::initialized_notice("p", "garbage", "")));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().code, StatusCode::internal);
  EXPECT_TRUE(garbage.error().message.starts_with("failed to decode Protobuf message: "))
      << garbage.error().message;
  acceptor.close();
}

}  // namespace
}  // namespace nolt_server
