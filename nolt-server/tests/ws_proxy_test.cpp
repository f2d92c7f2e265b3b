// The websocket channel against a real listener on loopback, with a Beast client as the browser.
// The method table is stubbed by a dispatch that answers ListProjects and can hold requests.
#include "nolt-server/src/websocket/ws_proxy.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/core/log.h"
#include "nolt-server/src/websocket/ws_proxy_frame.h"
#include "proto/nolt.pb.h"

namespace nolt_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::string_literals;
using namespace std::chrono_literals;
// Completions yield the error code as a tuple element instead of throwing, so the coroutines below
// test ec or ignore it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kList = "/nolt.Nolt/ListProjects";
constexpr std::string_view kHold = "/hold";  // answered only when the test releases it

// Requests to kHold wait until the test releases them, one per release.
struct Holds {
  // The buffer of 1024 lets a release be sent before a held request is receiving; it is kept until
  // one takes it.
  explicit Holds(asio::io_context& ioc) : release(ioc, 1024) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> release;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;

  // Blocks the test thread until at least n held requests have started in total. The count never
  // goes down, so released requests still count.
  void wait_started(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started >= n; });
  }
  void release_one() { release.try_send(boost::system::error_code()); }
};

nolt::ListProjectsResponse projects(std::initializer_list<std::string> ids) {
  nolt::ListProjectsResponse r;
  for (const auto& id : ids) r.add_project_ids(id);
  return r;
}

// The captured holds live in the returned callable and not in the coroutine frame, so the callable
// must outlive the requests it started. The path view is read only before the first suspension,
// and only the id, held by value, is needed afterwards.
nolt_server::websocket::WsDispatch fake_dispatch(std::shared_ptr<Holds> holds) {
  return [holds](std::uint32_t id, std::string_view path,
                 std::string_view) -> asio::awaitable<std::string> {
    if (path == kHold) {
      {
        // The lock ends with this block, before the co_await. Holding it across the suspension
        // would block wait_started, and the coroutine may resume on another of the server's
        // threads than the one that locked the mutex.
        std::lock_guard lock(holds->mu);
        ++holds->started;
      }
      holds->cv.notify_all();
      co_await holds->release.async_receive(kTuple);
      co_return nolt_server::websocket::ws_frame(id, projects({"held"}));
    }
    if (path == kList) co_return nolt_server::websocket::ws_frame(id, projects({"alpha", "beta"}));
    co_return nolt_server::websocket::ws_frame(
        id, nolt::Status(nolt::StatusCode::unimplemented, "fake"));
  };
}

// One listener on 127.0.0.1 that hands every request to ws_upgrade, run by three threads.
class Server {
 public:
  // Members are built in declaration order: ioc before holds and acceptor, which take it, and
  // holds and push before state, which is made from both. Reordering the fields would read unbuilt
  // ones. Port 0 lets the system choose a free port, which port() then reports, so servers do not
  // collide.
  Server(bool local, nolt_server::websocket::WsTiming timing = {})
      : holds(std::make_shared<Holds>(ioc)),
        state{fake_dispatch(holds), push,
              std::make_shared<http_transport::BrowserOriginPolicy>(
                  *http_transport::parse_origin_policy("http://127.0.0.1:*")),
              local ? local::new_activity_tracker(true) : nullptr},
        acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The accept loop is queued before the threads start. Without pending work ioc.run() would
    // return at once and the threads would end.
    asio::co_spawn(ioc, accept_loop(timing), asio::detached);
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~Server() {
    // stop() makes run() return even though the accept loop is still waiting. The threads must be
    // joined before the members go, as destroying a joinable std::thread terminates the process.
    ioc.stop();
    for (auto& t : threads) t.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  asio::io_context ioc;
  std::shared_ptr<Holds> holds;
  nolt_server::websocket::VersionSender push = nolt_server::websocket::new_ws_push_channel();
  nolt_server::websocket::WsProxyState state;

 private:
  asio::awaitable<void> serve(tcp::socket socket, nolt_server::websocket::WsTiming timing) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    nolt_server::websocket::UpgradeRequest request;
    auto [ec, n] = co_await http::async_read(stream, buffer, request, kTuple);
    if (ec) co_return;
    // The upgrade is decided from the request's header alone. The result holds either a plain HTTP
    // refusal, which is written before the connection ends, or an acceptance, which takes over
    // stream and request and runs the connection inside this coroutine.
    auto upgrade = nolt_server::websocket::ws_upgrade(state, request.base(), timing);
    if (auto* refusal = std::get_if<nolt_server::websocket::HttpAnswer>(&upgrade)) {
      co_await http::async_write(stream, *refusal, kTuple);
      co_return;
    }
    http::fields extra;
    // A header handed in by the HTTP side; AnswersCarryTheRequestId checks that it reaches the
    // handshake answer.
    extra.set("x-content-type-options", "nosniff");
    co_await std::get<nolt_server::websocket::WsAcceptance>(std::move(upgrade))
        .run(std::move(stream), std::move(request), std::move(extra));
  }
  asio::awaitable<void> accept_loop(nolt_server::websocket::WsTiming timing) {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Each connection gets its own coroutine, so a long-lived websocket does not keep the loop
      // from accepting the next one.
      asio::co_spawn(ioc, serve(std::move(socket), timing), asio::detached);
    }
  }

  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
};

// One decoded server message: the 4-byte id, the status byte widened to int, and the remaining
// bytes.
struct Answer {
  std::uint32_t id;
  int status;
  std::string payload;
};

class Client {
 public:
  // A blocking client that runs on the test's own thread; its ioc is never run. The handshake
  // error is stored and not thrown, so tests of refused connections can inspect it together with
  // the answer. With origin set to nullopt no Origin header is sent.
  Client(std::uint16_t port, std::optional<std::string> origin = "http://127.0.0.1:5173")
      : ws(ioc) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    // A safety net against a hung test, not a timing assertion.
    timeval tv{30, 0};
    setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& r) {
      if (origin) r.set(http::field::origin, *origin);
    }));
    ws.handshake(handshake_answer, "127.0.0.1:" + std::to_string(port), "/ws", handshake_error);
    ws.binary(true);
    // Beast calls this from inside a read, so a ping is counted only once the test reads, and on
    // the test's thread, which is why pings needs no lock.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings;
    });
  }
  void send(std::string_view message) { ws.write(asio::buffer(message)); }
  void send_text(std::string_view message) {
    ws.text(true);
    ws.write(asio::buffer(message));
    // Switches back to binary, since the mode stays set on the stream and later send() calls rely
    // on it.
    ws.binary(true);
  }
  Answer read() {
    beast::flat_buffer buffer;
    ws.read(buffer);
    auto bytes = beast::buffers_to_string(buffer.data());
    EXPECT_GE(bytes.size(), 5u);
    std::uint32_t id = 0;
    // Assembles the little-endian id from the highest byte down: 07 00 00 00 gives 7. The cast
    // keeps bytes of 0x80 and above from being sign-extended into the upper bits.
    for (int i = 3; i >= 0; --i) id = id << 8 | static_cast<unsigned char>(bytes[i]);
    return {id, static_cast<unsigned char>(bytes[4]), bytes.substr(5)};
  }
  // True once the server has ended the connection.
  bool closed_by_server() {
    // Reads and discards whatever still arrives until an error ends the loop. A would_block or
    // try_again error is not taken as the server having closed.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!ec) ws.read(buffer, ec);
    return ec != boost::asio::error::would_block && ec != boost::asio::error::try_again;
  }

  asio::io_context ioc;
  websocket::stream<tcp::socket> ws;
  websocket::response_type handshake_answer;
  boost::system::error_code handshake_error;
  int pings = 0;  // seen while reading
};

std::vector<std::string> project_ids(const Answer& a) {
  nolt::ListProjectsResponse r;
  EXPECT_TRUE(r.ParseFromString(a.payload));
  return {r.project_ids().begin(), r.project_ids().end()};
}

// Pushes share the answer format and use id 0 with status 0, so the caller must know from the
// order of its own requests that the next message is a push.
nolt::RunVersionsEvent push_event(const Answer& a) {
  EXPECT_EQ(a.id, 0u);
  EXPECT_EQ(a.status, 0);
  nolt::RunVersionsEvent e;
  EXPECT_TRUE(e.ParseFromString(a.payload));
  return e;
}

TEST(WsProxy, AnswersCarryTheRequestId) {
  Server server(false);
  Client client(server.port());
  ASSERT_FALSE(client.handshake_error) << client.handshake_error.message();
  EXPECT_EQ(client.handshake_answer["x-content-type-options"], "nosniff");
  client.send(nolt_server::websocket::request_frame(7, kList, ""));
  auto a = client.read();
  EXPECT_EQ(a.id, 7u);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(project_ids(a), (std::vector<std::string>{"alpha", "beta"}));

  // Ids are neither reserved nor checked: 0 works, and a repeated id gets two answers.
  client.send(nolt_server::websocket::request_frame(0, kList, ""));
  // Both requests carry the same id and ask for the same thing, so the order of their answers does
  // not matter here.
  client.send(nolt_server::websocket::request_frame(0, kList, ""));
  EXPECT_EQ(client.read().id, 0u);
  EXPECT_EQ(client.read().id, 0u);
}

TEST(WsProxy, MalformedFramesAreDroppedWithoutAnswer) {
  nolt::log::ScopedCapture capture;
  Server server(false);
  Client client(server.port());
  // None of the next five messages may be answered. The valid request after them acts as a fence:
  // its answer being the first one read shows that the earlier messages were handled silently. The
  // text message logs no warning either, which is why four warnings are expected and not five.
  client.send("\x01\0\0\0\0"s);              // 5 bytes
  // The length says 9 but only the 6 bytes of "/short" follow, which makes 4 + 2 + 6 = 12 bytes in
  // the warning.
  client.send("\x02\0\0\0\x09\0/short"s);    // path past the end
  client.send("\x03\0\0\0\x02\0\xc3\x28"s);  // path not UTF-8
  client.send_text("text is ignored");
  // 0x08 is a protobuf field tag with its value cut off, so the frame itself is well formed and
  // only its body fails to parse.
  client.send(nolt_server::websocket::request_frame(9, "/nolt.push/control",
                                                    "\x08"));  // truncated: never answered
  client.send(nolt_server::websocket::request_frame(4, kList, ""));
  EXPECT_EQ(client.read().id, 4u) << "nothing was answered before";

  std::vector<std::string> warnings;
  for (const auto& e : capture.events()) {
    if (e.target == "nolt_server::ws_proxy") warnings.push_back(e.message);
  }
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0], "ws: dropping malformed frame (5 bytes)");
  EXPECT_EQ(warnings[1], "ws: dropping malformed frame (12 bytes)");
  EXPECT_EQ(warnings[2], "ws: dropping malformed frame (8 bytes)");
  EXPECT_TRUE(warnings[3].starts_with("ws: bad push-control frame: ")) << warnings[3];
}

TEST(WsProxy, SixtyFifthRequestWaitsForAFreeTask) {
  Server server(false);
  Client client(server.port());
  for (std::uint32_t i = 1; i <= 64; ++i)
    client.send(nolt_server::websocket::request_frame(i, kHold, ""));
  // All 64 must be running before the 65th is sent; otherwise it might find a free task and the
  // order below would prove nothing.
  server.holds->wait_started(64);
  client.send(nolt_server::websocket::request_frame(65, kList, ""));
  server.holds->release_one();
  auto first = client.read();
  // The 65th needs no release, so without the limit its answer would come first. The id of this
  // answer is not checked, as any of the 64 may get the release.
  EXPECT_EQ(project_ids(first), std::vector<std::string>{"held"});
  auto second = client.read();
  EXPECT_EQ(second.id, 65u) << "the 65th ran only after one of the 64 ended";
  // One of the 64 was released above, so 63 are left to free and to read.
  for (int i = 0; i < 63; ++i) server.holds->release_one();
  for (int i = 0; i < 63; ++i) EXPECT_EQ(client.read().status, 0);
}

// Counts the version changes the connection has taken, so the test moves the manual clock only
// once they are in.
struct TakenChanges {
  void add() {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  }
  void wait_for(int n) {
    std::unique_lock lock(mu);
    // The limit is real time, not the manual clock, and turns a lost change into a failure instead
    // of a hang. The function returns void because ASSERT_TRUE requires it.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; }));
  }
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

TEST(WsProxy, PushesCoalesceAndMergeVersions) {
  auto clock = std::make_shared<nolt::async::ManualClock>();
  // Declared before the server because on_push_taken keeps a reference to it and is called from
  // the server's threads, which are joined in the server's destructor.
  TakenChanges taken;
  nolt_server::websocket::WsTiming timing;
  timing.clock = clock;
  timing.on_push_taken = [&taken] { taken.add(); };
  Server server(false, timing);
  Client client(server.port());
  client.send(nolt_server::websocket::request_frame(1, kList, ""));
  client.read();  // the connection is subscribed once it answers

  // The first tick is due at once.
  nolt_server::websocket::RunVersionChange resync;
  resync.resync = true;
  nolt_server::websocket::publish_version_change(server.push, resync);
  auto first = push_event(client.read());
  EXPECT_TRUE(first.resync());

  // Taken within the push interval that follows: one event for all.
  nolt_server::websocket::RunVersionChange a;
  a.run_versions = {{"r", 5}};
  nolt_server::websocket::RunVersionChange b;
  b.run_versions = {{"r", 3}, {"s", 7}};
  b.project_versions = {{"p", 4}};
  b.global_version = 12;
  nolt_server::websocket::publish_version_change(server.push, a);
  nolt_server::websocket::publish_version_change(server.push, b);
  // The count covers the whole connection: the resync, a and b make 3. Moving the clock earlier
  // could fire the tick with only a taken, and the event would lack s, p and the global version.
  taken.wait_for(3);
  clock->advance(timing.push_interval);
  auto merged = push_event(client.read());
  // Run r was announced as 5 and then as 3. The larger version wins, not the later one.
  EXPECT_EQ(merged.run_versions().at("r"), 5u);
  EXPECT_EQ(merged.run_versions().at("s"), 7u);
  EXPECT_EQ(merged.project_versions().at("p"), 4u);
  EXPECT_EQ(merged.global_version(), 12u);
  // The resync went out with the first event and must not be repeated in the next.
  EXPECT_FALSE(merged.resync());

  // Quiet: nothing is pushed; after quiet ends, an event that asks for a resync.
  nolt::PushControlRequest quiet;
  quiet.set_quiet(true);
  client.send(
      nolt_server::websocket::request_frame(0, "/nolt.push/control", quiet.SerializeAsString()));
  // The control frame has no answer to wait for. The answer to request 2 shows that the connection
  // has already turned quiet before the changes are published.
  client.send(nolt_server::websocket::request_frame(2, kList, ""));
  EXPECT_EQ(client.read().id, 2u);
  for (int i = 0; i < 10; ++i) nolt_server::websocket::publish_version_change(server.push, a);
  // Changes are still taken off the channel while quiet, so the count goes on from 3 to 13.
  taken.wait_for(13);
  clock->advance(timing.push_interval);
  // An empty body parses as a PushControlRequest with quiet at its default, false, so this ends
  // the quiet phase. The next message read is the resync event, which also shows that the tick
  // during quiet sent nothing.
  client.send(nolt_server::websocket::request_frame(0, "/nolt.push/control", ""));
  auto after_quiet = push_event(client.read());
  EXPECT_TRUE(after_quiet.resync());
  EXPECT_EQ(after_quiet.run_versions_size(), 0) << "changes taken while quiet are dropped";
}

TEST(WsProxy, OriginRules) {
  struct Case {
    bool local;
    std::optional<std::string> origin;
    bool accepted;
  };
  // A missing origin is refused only in local mode. A foreign origin is refused in both modes, and
  // port 8080 passes in both because the server's policy has a wildcard port.
  const Case cases[] = {
      {true, std::nullopt, false},           {true, "http://127.0.0.1:8080", true},
      {true, "http://evil.example", false},  {false, std::nullopt, true},
      {false, "http://evil.example", false}, {false, "http://127.0.0.1:8080", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("local={} origin={}", c.local, c.origin.value_or("(none)")));
    nolt::log::ScopedCapture capture;
    Server server(c.local);
    Client client(server.port(), c.origin);
    if (c.accepted) {
      EXPECT_FALSE(client.handshake_error);
      continue;
    }
    EXPECT_TRUE(client.handshake_error);
    EXPECT_EQ(client.handshake_answer.result_int(), 403u);
    EXPECT_EQ(client.handshake_answer.body(), "WebSocket origin is not allowed");
    // The no-store header belongs to local mode's refusal only; hosted mode must send no
    // Cache-Control at all.
    EXPECT_EQ(client.handshake_answer.count(http::field::cache_control), c.local ? 1u : 0u);
    if (c.local) {
      EXPECT_EQ(client.handshake_answer[http::field::cache_control], "private, no-store");
    }
    auto events = capture.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, "rejected WebSocket origin");
  }
}

// A request that is no websocket upgrade gets the websocket library's refusal before any origin
// check: in local mode a missing origin is not what it is refused for.
TEST(WsProxy, NoUpgradeGetsTheLibraryRefusal) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {
      {"plain GET", {}},
      {"version 12",
       {{"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Sec-WebSocket-Version", "12"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nolt::log::ScopedCapture capture;
    // Local mode is the telling case: these requests carry no Origin, so an origin check that ran
    // first would answer 403 and log the rejection.
    Server server(true);
    asio::io_context ioc;
    // Uses a bare HTTP stream because Client always sends a complete upgrade request.
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    http::request<http::empty_body> request(http::verb::get, "/ws", 11);
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : c.headers) request.set(name, value);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    http::read(stream, buffer, answer);
    // The exact status is left to the library; only an error other than 403 is required.
    EXPECT_GE(answer.result_int(), 400u);
    EXPECT_NE(answer.result_int(), 403u);
    for (const auto& e : capture.events()) EXPECT_NE(e.message, "rejected WebSocket origin");
  }
}

// Local mode on a manual clock: the connection is a frontend connection, every inbound message
// (a text message too) is activity, 60 s without one end the connection, and the server pings
// every 20 s starting at once. Hosted mode does neither.
struct Timed {
  explicit Timed(bool local, std::chrono::seconds ping_interval = 20s)
      : server(local, timing_on(clock, ping_interval)) {}
  // Static because it runs in the constructor's initializer list, before server exists.
  static nolt_server::websocket::WsTiming timing_on(
      const std::shared_ptr<nolt::async::ManualClock>& clock, std::chrono::seconds ping_interval) {
    nolt_server::websocket::WsTiming t;
    t.clock = clock;
    t.ping_interval = ping_interval;
    return t;
  }
  // A request answered proves the connection alive and every earlier message handled.
  void round_trip(Client& client) {
    client.send(nolt_server::websocket::request_frame(1, kList, ""));
    EXPECT_EQ(client.read().id, 1u);
  }
  // Must stay declared before server: the constructor passes it to timing_on while building
  // server, and members are initialized in declaration order.
  std::shared_ptr<nolt::async::ManualClock> clock = std::make_shared<nolt::async::ManualClock>();
  Server server;
};

TEST(WsProxy, LocalConnectionStaysWhileActiveAndEndsWhenIdle) {
  // Pings far apart: only the client's own messages (and the pong to the first ping) count.
  Timed t(true, 1000s);
  Client client(t.server.port());
  ASSERT_FALSE(client.handshake_error);
  t.round_trip(client);
  auto tracker = t.server.state.tracker;
  EXPECT_EQ(tracker->activity_snapshot().frontend_connections, 1u);

  t.clock->advance(40s);
  client.send_text("still here");
  // The answer proves that the message sent at 40 s has been handled before the clock moves again.
  // Without this wait the clock could reach 80 s with the last recorded activity still at 0, and
  // the 60 s limit would end the connection.
  t.round_trip(client);
  t.clock->advance(40s);  // 80 s after the start, 40 s after the last message
  t.round_trip(client);

  // Exactly 60 s after the last round trip, so the idle deadline is reached. The server's threads
  // act on it in their own time, hence the loop that waits for the count to fall to 0.
  t.clock->advance(60s);
  while (tracker->activity_snapshot().frontend_connections != 0) std::this_thread::yield();
  // With the last frontend connection gone, the tracker must report time left for a reconnect.
  EXPECT_GT(tracker->activity_snapshot().reconnect_grace_remaining_ms, 0u);
  EXPECT_TRUE(client.closed_by_server());
}

TEST(WsProxy, PingsInLocalModeOnly) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "local" : "hosted");
    Timed t(local);
    Client client(t.server.port());
    t.round_trip(client);
    EXPECT_EQ(client.pings, local ? 1 : 0) << "the first ping leaves at once";
    t.clock->advance(20s);
    // The round trip makes the client read, which is what lets it count the ping sent at 20 s.
    t.round_trip(client);
    EXPECT_EQ(client.pings, local ? 2 : 0);
    // 120 s is beyond the 60 s idle limit, so only the hosted connection can be expected to answer
    // afterwards.
    t.clock->advance(120s);  // no idle deadline in hosted mode
    if (!local) t.round_trip(client);
  }
}

TEST(WsProxy, MessageSizeLimit) {
  Server server(false);
  Client client(server.port());
  std::string largest = nolt_server::websocket::request_frame(1, kList, "");
  // The padding after the path becomes the request's body, which the fake dispatch ignores, so a
  // message of exactly kWsMaxMessage bytes is still answered.
  largest.resize(nolt_server::websocket::kWsMaxMessage, '\0');
  client.send(largest);
  EXPECT_EQ(client.read().id, 1u);
  // One byte over the limit ends the connection instead of dropping just this message.
  largest.push_back('\0');
  client.send(largest);
  EXPECT_TRUE(client.closed_by_server());
}

}  // namespace
}  // namespace nolt_server
