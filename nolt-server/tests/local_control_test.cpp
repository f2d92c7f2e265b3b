// Local mode in-process: the secret files and listeners as the supervisor hands them over, the
// control service on the private gRPC socket behind the lifecycle bearer, reached with our
// gRPC client.
#include "nolt-server/src/local/local_control.h"

#include <sys/socket.h>

#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/grpc/client.h"
#include "common/grpc/server.h"
#include "common/testing/run_io.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"
#include "nolt-server/src/http_transport/transport.h"
#include "nolt-server/src/startup/listener_settings.h"

namespace nolt_server {
namespace {

namespace asio = boost::asio;
namespace grpc = nolt::grpc;
using nolt::StatusCode;
using nolt::local::v1::Empty;
using nolt::local::v1::GetActivityResponse;

// This and kLifecycleToken must both be well formed and must differ, or SetUp stops when it reads
// or pairs them.
const std::string kServerToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJK-_0124";
const std::string kLifecycleToken = "ZZZZefghijklmnopqrstuvwxyzABCDEFGHIJK-_012A";

// A listening socket on 127.0.0.1 moved onto descriptor `target`, as the supervisor binds it.
uint16_t inherited_listener(int target) {
  // The address structure is zeroed, so the port stays 0 and the kernel picks a free one. That
  // keeps runs from colliding on a fixed port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns a port.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  // After bind the structure still holds port 0; getsockname fills in the port that was really
  // assigned, which the return value then converts to host order.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // dup2 makes target a second name for the socket, so closing the first descriptor leaves it
  // listening. Anything already open on target is closed by the call.
  EXPECT_EQ(::dup2(fd, target), target);
  ::close(fd);
  return ntohs(a.sin_port);
}

// nolt.Nolt stands in with a status-12 answer behind its bearer check.
asio::awaitable<void> unimplemented(std::shared_ptr<grpc::GrpcCall> call) {
  // Reaching this answer proves that the call passed the bearer check, which the tests use as
  // their sign of acceptance.
  co_await grpc::reply_unimplemented(*call);
}

// Builds the server around the fixture's own tracker and drain objects, so a test can change or
// inspect them directly and compare that with what a client sees over the socket.
class LocalModeTest : public ::testing::Test {
 protected:
  // The order matters: files and listeners must exist before the environment names them, and the
  // settings must be read before anything is opened. A failed ASSERT skips the test body, but
  // gtest still calls TearDown, which copes with a null client and no threads.
  void SetUp() override {
    std::string secrets = dir.mkdir("secrets");
    dir.write("secrets/auth.json",
              R"({"format_version": 1, "server_bearer": ")" + kServerToken + "\"}");
    dir.write("secrets/lifecycle.json",
              R"({"format_version": 1, "lifecycle_bearer": ")" + kLifecycleToken + "\"}");
    // The ports are known only once the sockets are bound, so the listeners come first and their
    // ports are then written into the addresses below.
    uint16_t dashboard_port = inherited_listener(200);
    uint16_t cdn_port = inherited_listener(201);
    // The certificate path names a file that SetUp does not create. The settings are still read
    // successfully, so reading them requires just the path.
    const std::pair<const char*, std::string> env[] = {
        {"NOLT_SERVER_MODE", "local"},
        {"LOCAL_GRPC_SOCKET", dir / "grpc.sock"},
        {"LOCAL_CDN_UPLOAD_SOCKET", dir / "upload.sock"},
        {"DASHBOARD_LISTEN_ADDR", fmt::format("127.0.0.1:{}", dashboard_port)},
        {"DASHBOARD_LISTENER_FD", "200"},
        {"CDN_LISTEN_ADDR", fmt::format("127.0.0.1:{}", cdn_port)},
        {"CDN_LISTENER_FD", "201"},
        {"LOCAL_AUTH_SECRET_PATH", secrets + "/auth.json"},
        {"LOCAL_SERVER_LIFECYCLE_SECRET_PATH", secrets + "/lifecycle.json"},
        {"CLICKHOUSE_URL", "https://127.0.0.1:9440"},
        {"CLICKHOUSE_USER", "nolt"},
        {"CLICKHOUSE_PASSWORD", "pw"},
        {"CLICKHOUSE_SERVER_CERT_PATH", secrets + "/ch.pem"},
    };
    for (const auto& [k, v] : env) env_.set(k, v);

    // The local start, as far as this part goes: settings, tokens, then the listeners.
    auto settings = startup::read_listener_settings();
    ASSERT_TRUE(settings) << settings.error().to_string();
    local = std::get<startup::LocalListenerSettings>(*settings);
    auto server_token = local::read_server_bearer(local.auth_secret_path);
    auto lifecycle_token = local::read_lifecycle_bearer(local.lifecycle_secret_path);
    ASSERT_TRUE(server_token && lifecycle_token);
    // Returns the two tokens as a pair. From here on, server guards nolt.Nolt and lifecycle guards
    // the control service; swapping the arguments would swap the rights.
    auto tokens = local::bearers_distinct(*server_token, *lifecycle_token);
    ASSERT_TRUE(tokens);

    auto dashboard = http_transport::open_tcp_listener(io.get_executor(), "local dashboard",
                                                       local.dashboard_addr, local.dashboard_fd);
    auto cdn = http_transport::open_tcp_listener(io.get_executor(), "local CDN", local.cdn_addr,
                                                 local.cdn_fd);
    ASSERT_TRUE(dashboard && cdn);
    // The same numbers as in the environment show that the inherited sockets were taken over and
    // no new ones were opened.
    EXPECT_EQ(dashboard->native_handle(), 200);
    EXPECT_EQ(cdn->native_handle(), 201);
    tcp_listeners.push_back(std::move(*dashboard));
    tcp_listeners.push_back(std::move(*cdn));
    auto upload =
        http_transport::bind_private_unix_socket(io.get_executor(), local.cdn_upload_socket);
    auto grpc_socket =
        http_transport::bind_private_unix_socket(io.get_executor(), local.grpc_socket);
    ASSERT_TRUE(upload && grpc_socket);
    // The upload listener goes in first and the gRPC one last, because back() is used below to
    // find the gRPC socket. In the other order the server would accept on the upload path.
    unix_listeners.push_back(std::move(*upload));
    unix_listeners.push_back(std::move(*grpc_socket));

    auto router = std::make_shared<grpc::Router>();
    // The check wraps the handler for the whole service, so it runs for whatever method is named
    // under nolt.Nolt.
    router->add_service("nolt.Nolt", grpc::intercepted(local::require_server_bearer(tokens->server),
                                                       unimplemented));
    add_local_runtime_control_service(
        *router, std::make_shared<local::LocalControlService>(drain, tracker), tokens->lifecycle);
    server = std::make_unique<grpc::Server>(router, grpc::ServerOptions{});
    // This only queues the accept loop; it makes progress once the threads below run io. Nothing
    // is added to unix_listeners afterwards, so the acceptor stays where it is.
    asio::co_spawn(io, server->serve(unix_listeners.back().acceptor), asio::detached);
    // The test thread waits for its results, so separate threads carry the client and server work.
    // The work guard keeps run() from returning while there is nothing to do.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });

    // By now the socket is bound and the accept loop is queued, so the connection has someone to
    // answer it.
    auto conn = run(grpc::ClientConnection::connect(io.get_executor(), grpc::UnixEndpoint{local.grpc_socket}));
    ASSERT_TRUE(conn) << conn.error().to_string();
    client = *conn;
  }
  void TearDown() override {
    client.reset();
    // The work guard still exists, so run() would not return by itself. Stopping has to come
    // before the joins, or they would wait forever.
    io.stop();
    for (auto& t : threads) t.join();
  }

  template <typename T>
  T run(asio::awaitable<T> work) {
    // Blocks the test thread until the coroutine has finished, so references to locals of the
    // caller stay valid during the call.
    return nolt::testing::wait_on(io, std::move(work));
  }

  // Adds one metadata entry per string. An empty list therefore sends no authorization at all, and
  // two strings send the key twice.
  static grpc::CallOptions options(std::string path, std::vector<std::string> authorization) {
    grpc::CallOptions o;
    o.path = std::move(path);
    for (auto& a : authorization) o.metadata.emplace_back("authorization", std::move(a));
    return o;
  }

  // The default argument is the accepted credential, so tests about activity need not mention it.
  nolt::StatusResult<GetActivityResponse> get_activity(std::vector<std::string> authorization = {
                                                           "Bearer " + kLifecycleToken}) {
    auto o = options("/nolt.local.v1.LocalRuntimeControl/GetActivity", std::move(authorization));
    Empty request;
    return run(client->unary<GetActivityResponse>(std::move(o), request));
  }

  nolt::testing::TempDir dir;
  nolt::testing::ScopedEnv env_;
  // Declared before the listeners, server and client, and so destroyed after them; those objects
  // are bound to this context.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  // A clock that moves only when a test adds to it, which makes exact millisecond values possible.
  // It is declared before tracker because the tracker's clock function reads it.
  local::MonotonicTime now{std::chrono::hours(5)};
  local::ActivityTrackerRef tracker = local::new_activity_tracker(true, [this] { return now; });
  // Shared with the control service, which lets a test see the effect of ShutdownLocal on the
  // object itself.
  std::shared_ptr<ingest::IngestBookkeeping> drain = std::make_shared<ingest::IngestBookkeeping>();
  startup::LocalListenerSettings local;
  std::vector<asio::ip::tcp::acceptor> tcp_listeners;
  std::vector<http_transport::UnixListener> unix_listeners;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::ClientConnection> client;
};

// The clock has not moved since the tracker was made, so the idle time is exactly 0. A commit that
// never happened is an absent field, not a 0, which would mean "just now".
TEST_F(LocalModeTest, GetActivityRightAfterStart) {
  auto r = get_activity();
  ASSERT_TRUE(r) << fmt::format("{}", r.error());
  EXPECT_EQ(r->keepalive_idle_for_ms(), 0u);
  EXPECT_FALSE(r->has_last_committed_ingest_ago_ms());
  EXPECT_EQ(r->frontend_reconnect_grace_remaining_ms(), 0u);
  EXPECT_EQ(r->frontend_connections(), 0u);
  EXPECT_EQ(r->in_flight_work(), 0u) << "the control call itself is not work";
  EXPECT_FALSE(r->ingest_bookkeeping_draining());
  EXPECT_EQ(r->fulfilled_hold_ids_size(), 0);
}

TEST_F(LocalModeTest, GetActivityReportsTheTracker) {
  tracker->touch_with_hold_id("hold-1");
  tracker->record_committed_ingest();
  // Both events above happened at the old time, so each age must come out as 2500 ms.
  now += std::chrono::milliseconds(2500);
  // This and the connection below are kept in named variables across the call. The response then
  // counts one of each; in_flight_work would be 2 if the control call counted itself.
  auto work = tracker->begin_work();
  auto ws = tracker->frontend_connected();
  auto r = get_activity();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->keepalive_idle_for_ms(), 2500u);
  EXPECT_EQ(r->last_committed_ingest_ago_ms(), 2500u);
  EXPECT_EQ(r->in_flight_work(), 1u);
  EXPECT_EQ(r->frontend_connections(), 1u);
  ASSERT_EQ(r->fulfilled_hold_ids_size(), 1);
  EXPECT_EQ(r->fulfilled_hold_ids(0), "hold-1");
  // Had the call counted as a touch, the idle time would be back at 0. Asking for activity must
  // not prolong it.
  EXPECT_EQ(tracker->activity_snapshot().keepalive_idle_ms, 2500u) << "GetActivity touched the keepalive";
}

TEST_F(LocalModeTest, GetActivityIgnoresFieldsTheRequestDoesNotDefine) {
  // protobuf keeps fields it does not know and does not fail on them, so a request with extra
  // fields still parses as Empty.
  GetActivityResponse foreign;  // Empty defines no field; these are unknown to it
  foreign.set_keepalive_idle_for_ms(7);
  foreign.add_fulfilled_hold_ids("x");
  auto o = options("/nolt.local.v1.LocalRuntimeControl/GetActivity", {"Bearer " + kLifecycleToken});
  auto r = run(client->unary<GetActivityResponse>(std::move(o), foreign));
  ASSERT_TRUE(r) << fmt::format("{}", r.error());
  // 0 and not 7: the value comes from the tracker, and nothing of the request is echoed.
  EXPECT_EQ(r->keepalive_idle_for_ms(), 0u);
}

TEST_F(LocalModeTest, BearerChecks) {
  struct Case {
    std::string path;
    std::vector<std::string> authorization;
    StatusCode code;
    std::string message;
  };
  const std::string lifecycle = "Bearer " + kLifecycleToken;
  const std::string server_bearer = "Bearer " + kServerToken;
  const std::string activity = "/nolt.local.v1.LocalRuntimeControl/GetActivity";
  const std::string list = "/nolt.Nolt/ListProjects";
  // The unknown method Nope without a credential gives unauthenticated, so the bearer is checked
  // before the method is looked up and the names are not revealed. With the right bearer,
  // getActivity is unimplemented because method names are case-sensitive.
  const Case cases[] = {
      {activity, {}, StatusCode::unauthenticated, "lifecycle authentication required"},
      {activity, {server_bearer}, StatusCode::unauthenticated, "lifecycle authentication required"},
      {activity, {"bearer " + kLifecycleToken}, StatusCode::unauthenticated, "lifecycle authentication required"},
      {activity, {"Bearer  " + kLifecycleToken}, StatusCode::unauthenticated, "lifecycle authentication required"},
      {activity, {lifecycle, lifecycle}, StatusCode::unauthenticated, "lifecycle authentication required"},
      {"/nolt.local.v1.LocalRuntimeControl/Nope", {}, StatusCode::unauthenticated, "lifecycle authentication required"},
      {"/nolt.local.v1.LocalRuntimeControl/getActivity", {lifecycle}, StatusCode::unimplemented, ""},
      {list, {}, StatusCode::unauthenticated, "authentication required"},
      {list, {lifecycle}, StatusCode::unauthenticated, "authentication required"},
      {list, {server_bearer, lifecycle}, StatusCode::unauthenticated, "authentication required"},
      {list, {server_bearer}, StatusCode::unimplemented, ""},
  };
  for (const Case& c : cases) {
    auto o = options(c.path, c.authorization);
    // Every row ends in an error, so the response type is never decoded and can serve the
    // nolt.Nolt path too.
    auto r = run(client->unary<GetActivityResponse>(std::move(o), Empty()));
    // ASSERT is needed here because the next lines read r.error(), which exists only on failure.
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().code, c.code) << c.path << " " << fmt::format("{}", fmt::join(c.authorization, "|"));
    EXPECT_EQ(r.error().message, c.message) << c.path;
  }
}

// Stopping twice must look the same to the caller, so both calls succeed while the drain begins
// once. The control service goes on answering afterwards and reports the drain.
TEST_F(LocalModeTest, ShutdownLocalStartsTheDrainOnce) {
  auto o = options("/nolt.local.v1.LocalRuntimeControl/ShutdownLocal", {"Bearer " + kLifecycleToken});
  for (int i = 0; i < 2; ++i) {
    // The options are copied, not moved as elsewhere, since the second pass needs them again.
    auto r = run(client->unary<Empty>(o, Empty()));
    EXPECT_TRUE(r) << fmt::format("{}", r.error());
  }
  // Returns because the shutdown has already posted the wake-up; without one, the test would wait
  // here.
  run(drain->wait_wake());  // the drain task's wake-up is there
  EXPECT_TRUE(drain->draining());
  EXPECT_FALSE(drain->begin_drain()) << "a later stop changes nothing";
  auto r = get_activity();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ingest_bookkeeping_draining());

  auto server_bearer = options("/nolt.local.v1.LocalRuntimeControl/ShutdownLocal",
                               {"Bearer " + kServerToken});
  // The server token is valid for nolt.Nolt, but it must not be able to stop the server.
  auto refused = run(client->unary<Empty>(std::move(server_bearer), Empty()));
  EXPECT_EQ(refused.error().code, StatusCode::unauthenticated);
}

TEST_F(LocalModeTest, LeftoverSocketPathIsRefused) {
  // SetUp has bound this path already, so its socket file exists. Binding must refuse it and not
  // remove it, as the file may belong to a live server, which is the case here.
  auto again = http_transport::bind_private_unix_socket(io.get_executor(), local.grpc_socket);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "refusing existing Unix socket path " + local.grpc_socket);
  EXPECT_TRUE(get_activity()) << "the running listener is untouched";
}

}  // namespace
}  // namespace nolt_server
