/*
 * Runs the HTTP listeners and routers over real loopback TCP and Unix sockets and checks the
 * answers a client sees. The fixture runs the server's io_context on two threads, while the tests
 * use blocking client sockets on their own thread, or the curl program for HTTP/2. EchoCdn stands
 * behind the media routers and counts its calls, so a refused request can be told from one that
 * reached a handler. Other tests build small routers for body limits, chunked framing, streamed
 * and file-range bodies. Teardown stops the io_context first and then joins the threads.
 */
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include "common/async/notify.h"
#include "common/core/log.h"
#include "common/testing/run_io.h"
#include "common/testing/temp_dir.h"
#include "nolt-server/src/http_transport/routers.h"
#include "nolt-server/src/http_transport/server.h"
#include "nolt-server/src/http_transport/transport.h"

namespace nolt_server::http_transport {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace {

using asio::ip::tcp;
namespace websocket = beast::websocket;

const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJK-_0124";

// Media handlers that answer what they were asked, so a test sees which one ran.
class EchoCdn final : public http_transport::CdnHandlers {
 public:
  // The counters are atomic because handlers run on the server's threads while the test reads them
  // from its own.
  std::atomic<int> calls{0};
  std::atomic<size_t> uploaded{0};
  std::atomic<uint32_t> in_flight_seen{0};
  // Null unless a test sets it; the upload handler then leaves in_flight_seen at 0.
  local::ActivityTrackerRef tracker;

  asio::awaitable<http_transport::Response> upload_cdn_object(
      http_transport::Request& req) override {
    // Counted before the body is read, so a count of zero means that the handler was not entered
    // at all, not that reading failed.
    ++calls;
    auto body = co_await req.read_body();
    if (!body) co_return body_error_answer(body.error());
    uploaded = body->size();
    // Sampled while the handler is still running, which is the moment when the upload should count
    // as work.
    if (tracker) in_flight_seen = tracker->activity_snapshot().in_flight_work;
    co_return http_transport::Response::text(bhttp::status::ok, "{\"resource_id\":\"k\"}");
  }
  asio::awaitable<http_transport::Response> serve_cdn_public(http_transport::Request&,
                                                             std::string_view key) override {
    ++calls;
    co_return http_transport::Response::text(bhttp::status::ok, "public " + std::string(key));
  }
  asio::awaitable<http_transport::Response> serve_cdn_private(http_transport::Request&,
                                                              std::string_view key) override {
    ++calls;
    co_return http_transport::Response::text(bhttp::status::ok, "private " + std::string(key));
  }
};

struct Reply {
  unsigned status = 0;
  bhttp::fields headers;
  std::string body;

  // Beast finds header names without regard to case and returns the first of repeated fields. The
  // marker tells a missing header from an empty one.
  std::string header(std::string_view name) const {
    auto it = headers.find(beast::string_view(name.data(), name.size()));
    return it == headers.end() ? "<none>" : std::string(it->value());
  }
};

// Writes a raw request, reads one answer.
template <typename Socket>
Reply exchange(Socket& socket, const std::string& request, bool head = false) {
  // An empty request writes nothing, so a caller that has already sent its own bytes can use this
  // just to read the answer.
  asio::write(socket, asio::buffer(request));
  // The buffer is dropped on return, and with it any bytes read past the answer. Tests with two
  // answers under way at once must keep a buffer of their own.
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast limits body size by default; a large answer would fail in the client without this.
  parser.body_limit(boost::none);
  // An answer to HEAD may announce a length without sending a body, and the read would wait for
  // those bytes if it were not told to skip them.
  parser.skip(head);
  bhttp::read(socket, buffer, parser);
  Reply r;
  r.status = parser.get().result_int();
  r.headers = parser.get().base();
  r.body = parser.get().body();
  return r;
}

// The extra text goes in raw, so each header line in it must bring its own line end.
std::string get(std::string_view target, std::string_view host, std::string extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n", target, host, extra);
}

class HttpTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The work guard keeps run() from returning by itself, so joining without this stop would
    // hang. The threads must be gone before the members they use are destroyed.
    io.stop();
    for (auto& t : threads) t.join();
  }

  // A loopback TCP listener on a free port; the router is built once the port is known.
  uint16_t serve(
      const std::function<http_transport::RouterRef(const startup::SocketAddress&)>& build) {
    // Port 0 lets the system choose a free port. The real address is then handed to the builder,
    // since the local routers compare the Host header with it.
    auto acceptor = open_tcp_listener(io.get_executor(), "test",
                                      startup::SocketAddress(asio::ip::address_v4::loopback(), 0),
                                      std::nullopt);
    EXPECT_TRUE(acceptor);
    // Read before the acceptor is moved into the listener task, after which it can no longer be
    // asked.
    startup::SocketAddress bound = acceptor->local_endpoint();
    asio::co_spawn(io, http_listener_task("test", std::move(*acceptor), build(bound)), asio::detached);
    start();
    return bound.port();
  }
  std::string serve_unix(http_transport::RouterRef router) {
    std::string path = dir / "upload.sock";
    auto listener = bind_private_unix_socket(io.get_executor(), path);
    EXPECT_TRUE(listener);
    asio::co_spawn(io, http_listener_task("test", std::move(*listener), std::move(router)), asio::detached);
    start();
    return path;
  }
  void start() {
    // A second listener in the same test reuses the running threads.
    if (threads.empty()) {
      // With two threads, handlers of different connections can run at the same time, so state
      // they share with a test needs atomics, a lock or a clear order.
      for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
  }

  Reply tcp_exchange(uint16_t port, const std::string& request, bool head = false) {
    // This io_context is never run; the client only makes blocking calls, which do not need it to.
    asio::io_context client_io;
    tcp::socket s(client_io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    return exchange(s, request, head);
  }
  Reply unix_exchange(const std::string& path, const std::string& request) {
    asio::io_context client_io;
    asio::local::stream_protocol::socket s(client_io);
    s.connect(asio::local::stream_protocol::endpoint(path));
    return exchange(s, request);
  }

  nolt::testing::TempDir dir;
  asio::io_context io;
  // Keeps both threads inside run() even when no connection or timer is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<EchoCdn> cdn = std::make_shared<EchoCdn>();
  local::ActivityTrackerRef tracker = local::new_activity_tracker(true);
  // Built for port 20001, whatever port the listener gets, so the allowed origins in the tests
  // name 20001.
  http_transport::OriginPolicyRef policy =
      std::make_shared<http_transport::BrowserOriginPolicy>(local_origin_policy(20001).value());
};

// curl's own HTTP/2 client, speaking prior knowledge (no upgrade dance).
std::string curl_h2(const std::string& args) {
  // curl appends the protocol version and status to the body, so "private abc" gives "private abc
  // 2 200" and an empty 404 gives " 2 404". The arguments pass through a shell, which is why
  // headers are put in single quotes.
  std::string cmd = "curl -s --http2-prior-knowledge -w ' %{http_version} %{http_code}' " + args;
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  // Ends when fread returns 0, which is when curl has closed its output.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(HttpTest, LocalHostCheck) {
  uint16_t port = serve([&](const startup::SocketAddress& a) {
    return local_cdn_router(CdnStore{cdn, tracker}, policy, a);
  });
  struct Case {
    std::string host_lines;  // raw header lines
    bool served;
  };
  const Case cases[] = {
      {fmt::format("Host: localhost:{}\r\n", port), true},
      {fmt::format("Host: 127.0.0.1:{}\r\n", port), true},
      {fmt::format("Host: LOCALHOST:{}\r\n", port), false},
      {"Host: localhost\r\n", false},
      {fmt::format("Host: [::1]:{}\r\n", port), false},
      {fmt::format("Host: 127.0.0.1:{}.\r\n", port), false},
      {fmt::format("Host: 127.0.0.1.:{}\r\n", port), false},
      {fmt::format("Host: localhost:{}\r\n", port + 1), false},
      {"", false},
      {fmt::format("Host: localhost:{0}\r\nHost: localhost:{0}\r\n", port), false},
      {fmt::format("Host: localhost:{}\xc2\xa0\r\n", port), false},
  };
  for (const Case& c : cases) {
    // Taken for each case, because the served cases raise the counter.
    int before = cdn->calls;
    Reply r = tcp_exchange(port, "GET /cdn/abc HTTP/1.1\r\n" + c.host_lines + "Connection: close\r\n\r\n");
    SCOPED_TRACE(c.host_lines);
    if (c.served) {
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(r.body, "private abc");
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
      continue;
    }
    EXPECT_EQ(r.status, 421u);
    EXPECT_EQ(r.body, "Host is not this local nolt listener");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("cache-control"), "private, no-store");
    // Served answers carry this header, but the Host refusal goes out without it.
    EXPECT_EQ(r.header("x-content-type-options"), "<none>");
    EXPECT_EQ(cdn->calls, before) << "a refused request reached the handler";
  }

  // Over HTTP/2 the host travels as ":authority", which curl takes from the URL or a Host header.
  std::string url = fmt::format("http://127.0.0.1:{}/cdn/abc", port);
  EXPECT_EQ(curl_h2(url), "private abc 2 200");
  EXPECT_EQ(curl_h2(fmt::format("-H 'Host: localhost:{}' {}", port, url)), "private abc 2 200");
  // The listener's port plus one, sent as the authority while the connection still goes to the
  // real port: the name is judged, not the address connected to.
  std::string wrong = curl_h2(fmt::format("-H 'Host: localhost:{}' {}", port + 1, url));
  EXPECT_EQ(wrong, "Host is not this local nolt listener 2 421");
}

TEST_F(HttpTest, LocalCdnAnswersCarryNosniffAndCrossOriginMarks) {
  uint16_t port = serve([&](const startup::SocketAddress& a) {
    return local_cdn_router(CdnStore{cdn, tracker}, policy, a);
  });
  std::string host = fmt::format("localhost:{}", port);
  struct Case {
    std::string request;
    unsigned status;
    std::string allow;        // "allow" header
    std::string allow_origin;
  };
  // A foreign Origin is still served with 200, but without the header that would let a browser
  // page read the answer. An allowed one is echoed as sent. A key is a single path segment, so
  // "/cdn/a/b" matches no route.
  const Case cases[] = {
      {get("/cdn/abc", host), 200, "<none>", "<none>"},
      {get("/cdn/abc", host, "Origin: http://evil.example\r\n"), 200, "<none>", "<none>"},
      {get("/cdn/abc", host, "Origin: http://localhost:20001\r\n"), 200, "<none>", "http://localhost:20001"},
      {get("/cdn/a/b", host), 404, "<none>", "<none>"},
      {get("/nowhere", host), 404, "<none>", "<none>"},
      {fmt::format("POST /cdn/abc HTTP/1.1\r\nHost: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", host),
       405, "GET,HEAD", "<none>"},
  };
  for (const Case& c : cases) {
    Reply r = tcp_exchange(port, c.request);
    SCOPED_TRACE(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("allow"), c.allow);
    EXPECT_EQ(r.header("access-control-allow-origin"), c.allow_origin);
    // Sent with errors and with requests that have no Origin too, so a cache does not reuse an
    // answer across origins.
    EXPECT_EQ(r.header("vary"), std::string(http_transport::kCorsVary));
  }

  Reply pre = tcp_exchange(
      port,
      fmt::format("OPTIONS /cdn/abc HTTP/1.1\r\nHost: {}\r\nOrigin: http://127.0.0.1:20001\r\n"
                  "Access-Control-http_transport::Request-Method: GET\r\nConnection: close\r\n\r\n",
                  host));
  EXPECT_EQ(pre.status, 200u);
  EXPECT_EQ(pre.body, "");
  // The local router offers no POST, and the missing headers below show that it grants nothing
  // beyond these methods to the one echoed origin.
  EXPECT_EQ(pre.header("access-control-allow-methods"), "GET,OPTIONS");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "<none>");
  EXPECT_EQ(pre.header("access-control-allow-origin"), "http://127.0.0.1:20001");
  EXPECT_EQ(pre.header("access-control-allow-credentials"), "<none>");
  EXPECT_EQ(pre.header("access-control-max-age"), "<none>");

  Reply head = tcp_exchange(port, fmt::format("HEAD /cdn/abc HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host), true);
  EXPECT_EQ(head.status, 200u);
  // "private abc" is 11 bytes: HEAD reports the length GET would have, with no body after it.
  EXPECT_EQ(head.header("content-length"), "11");
  EXPECT_EQ(head.body, "");
}

TEST_F(HttpTest, HostedCdnCrossOrigin) {
  uint16_t port = serve([&](const startup::SocketAddress&) {
    return hosted_cdn_router(CdnStore{cdn, local::new_activity_tracker(false)}, nullptr,
                             http_transport::Router());
  });
  // The hosted router accepts a Host such as "x", where the local one would answer 421, and it
  // calls the public handler instead of the private one.
  Reply r = tcp_exchange(port, get("/cdn/key1", "x"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "public key1");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.header("access-control-expose-headers"), "*");
  // Media answers are never sniffed, hosted ones included.
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");

  // Sent without an Origin, and the cross-origin headers still come back.
  Reply pre = tcp_exchange(port, "OPTIONS /cdn/upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(pre.status, 200u);
  EXPECT_EQ(pre.header("access-control-allow-methods"), "GET,POST,OPTIONS");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "*");
  EXPECT_EQ(pre.header("access-control-allow-origin"), "*");
  EXPECT_EQ(pre.header("vary"), std::string(http_transport::kCorsVary));

  // The websocket path and unknown paths carry no cross-origin headers.
  for (const char* path : {"/grpc-ws", "/nowhere", "/alerts"}) {
    Reply w = tcp_exchange(port, get(path, "x", "Origin: http://localhost:1\r\n"));
    // No websocket handler was given to the router, so even its path is unknown here.
    EXPECT_EQ(w.status, 404u) << path;
    EXPECT_EQ(w.header("access-control-allow-origin"), "<none>") << path;
    EXPECT_EQ(w.header("vary"), "<none>") << path;
  }
}

TEST_F(HttpTest, MediaBodyLimit) {
  uint16_t port = serve([&](const startup::SocketAddress&) {
    return hosted_cdn_router(CdnStore{cdn, local::new_activity_tracker(false)}, nullptr,
                             http_transport::Router());
  });
  // Announced one byte over the limit: refused before any of the body is sent.
  Reply over = tcp_exchange(
      port, fmt::format("POST /cdn/upload HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n",
                        http_transport::kMediaBodyLimit + 1));
  // Decided from the announced length alone. The client never sends the body, so a server that
  // waited for it would leave this exchange hanging.
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(cdn->calls, 0);

  // Exactly the limit passes.
  asio::io_context client_io;
  tcp::socket s(client_io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(
      s,
      asio::buffer(fmt::format(
          "POST /cdn/upload HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
          http_transport::kMediaBodyLimit)));
  // Only whole pieces of 1 MiB are sent, so the limit must be a multiple of 1 MiB for the body to
  // match its announced length.
  std::string chunk(1 << 20, 'm');
  for (size_t sent = 0; sent < http_transport::kMediaBodyLimit; sent += chunk.size())
    asio::write(s, asio::buffer(chunk));
  // The request has already been written piece by piece; this call only reads the answer.
  Reply ok = exchange(s, "");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(cdn->uploaded, http_transport::kMediaBodyLimit);
}

// POST /echo answers the body it read.
http_transport::Router echo_body_router() {
  http_transport::Router r;
  // buffered() gives the handler a complete string, so the handler has no path for a failed read;
  // the 413 for a body that is too long is made outside it.
  r.route("/echo", bhttp::verb::post,
          buffered([](http_transport::Request&,
                      std::string body) -> asio::awaitable<http_transport::Response> {
            co_return http_transport::Response::text(bhttp::status::ok, body);
          }));
  return r;
}

TEST_F(HttpTest, BodyLimitCountsChunkedBodies) {
  uint16_t port = serve([&](const startup::SocketAddress&) {
    http_transport::Router r = echo_body_router();
    r.layer([](http_transport::Request& req,
               const http_transport::Handler& next) -> asio::awaitable<http_transport::Response> {
      // Must be set before next() runs, because the body is read further in and obeys the limit it
      // finds on the request.
      req.body_limit = 10;
      co_return co_await next(req);
    });
    return std::make_shared<const http_transport::Router>(std::move(r));
  });
  auto chunked = [](std::string_view body) {
    // One chunk with its size in hex: eleven bytes are announced as "b". No total length is given,
    // so the limit can only be hit while reading.
    return fmt::format("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                       "{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
  };
  EXPECT_EQ(tcp_exchange(port, chunked("0123456789")).body, "0123456789");
  Reply over = tcp_exchange(port, chunked("0123456789a"));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  Reply expect = tcp_exchange(port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc");
  // The body was sent without waiting, but exchange() takes the first answer it parses. The final
  // answer stays unread on the connection.
  EXPECT_EQ(expect.status, 100u) << "the interim answer comes first";
}

// A client that writes its chunked body a byte a write: the parser sees chunk sizes, last
// chunks, extensions and trailers in fragments, and the next request on the connection still
// starts where the body ended.
TEST_F(HttpTest, ChunkedBodiesSentAByteAtATime) {
  uint16_t port = serve([&](const startup::SocketAddress&) {
    http_transport::Router r = echo_body_router();
    return std::make_shared<const http_transport::Router>(std::move(r));
  });
  struct Case {
    std::string_view chunks;
    std::string_view body;
  };
  // The first four bodies are empty in different spellings: several zero digits, an extension, a
  // trailer. In the last case the chunks "abc" and "de" join to "abcde" and the extension is
  // dropped.
  const Case cases[] = {
      {"0\r\n\r\n", ""},
      {"000\r\n\r\n", ""},
      {"0;ext=1\r\n\r\n", ""},
      {"0\r\nx-trailer: y\r\n\r\n", ""},
      {"3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"3;e\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chunks));
    asio::io_context client_io;
    tcp::socket s(client_io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // Stops the system from holding back the small writes and sending them together, which would
    // hide the split points this test is about.
    s.set_option(tcp::no_delay(true));
    // There is no "Connection: close" here, since a second request follows on the same connection.
    asio::write(s, asio::buffer(std::string_view(
                       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")));
    for (char byte : c.chunks) {
      asio::write(s, asio::buffer(&byte, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a read each, mostly
    }
    // Written before the first answer is read. If the server took one byte too many or too few for
    // the body, this request would be garbled and would not get its 404.
    asio::write(s, asio::buffer(get("/nowhere", "x")));
    // Shared by both reads, because the first may already pull in bytes of the second answer.
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> echoed, next;
    bhttp::read(s, buffer, echoed);
    bhttp::read(s, buffer, next);
    EXPECT_EQ(echoed.result_int(), 200u);
    EXPECT_EQ(echoed.body(), c.body);
    EXPECT_EQ(next.result_int(), 404u);
  }
}

TEST_F(HttpTest, UploadSocketAuthentication) {
  // Must be set before the listener starts, since the server's threads read this pointer without a
  // lock.
  cdn->tracker = tracker;
  std::string path = serve_unix(upload_router(CdnStore{cdn, tracker}, std::make_shared<const std::string>(kToken)));
  auto post = [&](std::string extra) {
    return fmt::format("POST /cdn/upload HTTP/1.1\r\nHost: x\r\n{}Content-Length: 4\r\nConnection: close\r\n\r\nbody", extra);
  };
  const std::string bearer = "Authorization: Bearer " + kToken + "\r\n";
  struct Case {
    std::string extra;
    unsigned status;
    std::string body;
  };
  // The first three cases hold a correct token and are still refused, so the mere presence of an
  // Origin is enough, even "null" or an empty one. The scheme word must match in case, and the
  // right header sent twice does not count.
  const Case cases[] = {
      {bearer + "Origin: http://localhost:20001\r\n", 403, "browser Origin is not allowed"},
      {bearer + "Origin: null\r\n", 403, "browser Origin is not allowed"},
      {bearer + "Origin:\r\n", 403, "browser Origin is not allowed"},
      {"", 401, "authentication required"},
      {"Authorization: Bearer wrong\r\n", 401, "authentication required"},
      {"Authorization: bearer " + kToken + "\r\n", 401, "authentication required"},
      {bearer + bearer, 401, "authentication required"},
  };
  for (const Case& c : cases) {
    Reply r = unix_exchange(path, post(c.extra));
    SCOPED_TRACE(c.extra);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("cache-control"), "private, no-store");
    EXPECT_EQ(r.header("www-authenticate"), "<none>");
  }
  // None of the refusals above got as far as the handler.
  EXPECT_EQ(cdn->calls, 0);

  Reply ok = unix_exchange(path, post(bearer));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(cdn->uploaded, 4u);
  EXPECT_EQ(cdn->in_flight_seen, 1u) << "an accepted upload counts as work while it runs";
  // By the time the client has the whole answer, the count is back at zero.
  EXPECT_EQ(tracker->activity_snapshot().in_flight_work, 0u);

  Reply over = unix_exchange(
      path, fmt::format("POST /cdn/upload HTTP/1.1\r\nHost: x\r\n{}Content-Length: {}\r\n\r\n",
                        bearer, http_transport::kMediaBodyLimit + 1));
  // The token is accepted here, and the size is then refused from the announced length without
  // waiting for a body.
  EXPECT_EQ(over.status, 413u);
  Reply unknown = unix_exchange(path, fmt::format("GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(unknown.status, 401u) << "authentication covers unknown paths too";
}

TEST_F(HttpTest, MetricsPage) {
  nolt::metrics::Registry registry;
  // Creating the counter is enough for it to be listed; it is never raised, so the page shows 0.
  registry.counter("nolt_test_requests_total", {{"outcome", "ok"}});
  uint16_t port = serve([&](const startup::SocketAddress&) { return metrics_router(registry); });
  Reply r = tcp_exchange(port, get("/metrics", "x"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(r.body.find("nolt_test_requests_total{outcome=\"ok\"} 0"), std::string::npos) << r.body;
  EXPECT_EQ(r.header("cache-control"), "<none>");

  Reply post = tcp_exchange(port, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(post.status, 405u);
  // Registering a GET route makes HEAD available too, so both are listed.
  EXPECT_EQ(post.header("allow"), "GET,HEAD");
  // A trailing slash makes a different path.
  EXPECT_EQ(tcp_exchange(port, get("/metrics/", "x")).status, 404u);
  EXPECT_EQ(tcp_exchange(port, get("/", "x")).body, "");
}

TEST_F(HttpTest, KeepAliveServesRequestsInOrder) {
  nolt::metrics::Registry registry;
  uint16_t port = serve([&](const startup::SocketAddress&) { return metrics_router(registry); });
  asio::io_context client_io;
  tcp::socket s(client_io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  EXPECT_EQ(exchange(s, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n").status, 200u);
  EXPECT_EQ(exchange(s, "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n").status, 404u);
  // HEAD stands in the middle on purpose: body bytes sent by mistake would be taken for the start
  // of the next answer and break the last exchange.
  EXPECT_EQ(exchange(s, "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", true).status, 200u);
  EXPECT_EQ(exchange(s, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n").status, 200u);
}

// A body that stays open until released, to see the work count end with the answer head.
class HeldBody final : public http_transport::BodyStream {
 public:
  // Gives "tail" once after the release, then an empty optional, which marks the end of the body.
  asio::awaitable<nolt::Result<std::optional<std::string>>> next() override {
    if (done) co_return std::optional<std::string>();
    co_await release.wait();
    done = true;
    co_return std::optional<std::string>("tail");
  }
  nolt::async::Notify release;  // keeps the permit if released before the body waits
  bool done = false;
};

TEST_F(HttpTest, StreamingBodyIsNotWork) {
  std::shared_ptr<HeldBody> held;
  uint16_t port = serve([&](const startup::SocketAddress& a) {
    held = std::make_shared<HeldBody>();
    http_transport::Router r;
    r.route("/slow", bhttp::verb::get,
            [&](http_transport::Request&) -> asio::awaitable<http_transport::Response> {
              http_transport::Response res = http_transport::Response::empty(bhttp::status::ok);
              // Each request would get this same object, so the route can serve only one request
              // properly.
              res.body = std::shared_ptr<http_transport::BodyStream>(held);
              co_return res;
            });
    // The tracker reaches this router through this layer alone, so without it the zero checked
    // below would say nothing.
    r.layer(secure_response_headers(tracker));
    r.layer(require_local_host(listener_hosts(a)));
    return std::make_shared<const http_transport::Router>(std::move(r));
  });
  asio::io_context client_io;
  tcp::socket s(client_io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(s, asio::buffer(get("/slow", fmt::format("127.0.0.1:{}", port))));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Reads only the head. A full read would block here, since the body is held until the release
  // below.
  bhttp::read_header(s, buffer, parser);
  EXPECT_EQ(parser.get()["x-content-type-options"], "nosniff");
  EXPECT_EQ(tracker->activity_snapshot().in_flight_work, 0u) << "the head exists, the body still streams";
  // Has to come after the check above; once released, the body could end before the count is
  // looked at.
  held->release.notify_one();
  // Goes on with the same parser and buffer, which may already hold the beginning of the body.
  bhttp::read(s, buffer, parser);
  EXPECT_EQ(parser.get().body(), "tail");
}

// A body that is a range of a file, sent by sendfile; next() must never be called.
class FileRangeBody final : public http_transport::BodyStream {
 public:
  // The descriptor is borrowed: this class does not close it, so the test must keep it open until
  // sending has ended.
  FileRangeBody(int fd, uint64_t offset, uint64_t length) : range_{fd, offset, length} {}
  // The full length is reported even when the file is shorter, which is how the "beyond" case
  // promises more than can be sent.
  std::optional<uint64_t> size() const override { return range_.length; }
  asio::awaitable<nolt::Result<std::optional<std::string>>> next() override {
    ADD_FAILURE() << "a file range is not pulled";
    co_return nolt::fail("pulled");
  }
  std::optional<FileRange> file_range() override { return range_; }
  // Called on a server thread while the test polls from its own, hence the lock. The outcome is
  // kept as text, "ok" or the error.
  void file_range_ended(const nolt::Result<void>& outcome) override {
    std::lock_guard lock(mu);
    ended = outcome ? std::string("ok") : outcome.error().to_string();
  }
  std::mutex mu;
  std::optional<std::string> ended;

 private:
  FileRange range_;
};

TEST_F(HttpTest, FileRangeBodiesAreSentFromTheFile) {
  // The process id keeps test processes running side by side from writing to the same file.
  std::string path = ::testing::TempDir() + fmt::format("/file_range_{}", ::getpid());
  std::string bytes(300000, '\0');
  // The pattern repeats every 256 bytes, so a wrong offset shows unless it is off by a multiple of
  // 256. The byte at 1000, for example, is 13000 modulo 256, which is 200.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
  {
    // The inner scope closes the stream, so every byte is written out before the file is opened
    // for reading.
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::shared_ptr<FileRangeBody> body;
  uint16_t port = serve([&](const startup::SocketAddress&) {
    http_transport::Router r;
    r.route("/{part}", bhttp::verb::get,
            [&](http_transport::Request& req) -> asio::awaitable<http_transport::Response> {
              bool beyond = req.param("part") == std::optional<std::string_view>("beyond");
              // Both ranges start at 1000 in a file of 300000 bytes. The first ends at 201000,
              // inside the file; the other would end at 401000.
              body = std::make_shared<FileRangeBody>(fd, 1000, beyond ? 400000 : 200000);
              http_transport::Response res = http_transport::Response::empty(bhttp::status::ok);
              res.body = std::shared_ptr<http_transport::BodyStream>(body);
              co_return res;
            });
    return std::make_shared<const http_transport::Router>(std::move(r));
  });
  // The client can have the last byte before the server reports the end, so this polls for up to
  // 500 times 10 ms, about five seconds. "never" makes a missing report visible instead of
  // hanging.
  auto ended = [&] {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(body->mu);
        if (body->ended) return *body->ended;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::string("never");
  };
  Reply r = tcp_exchange(port, get("/within", "x"));
  EXPECT_EQ(r.body, bytes.substr(1000, 200000));
  EXPECT_EQ(ended(), "ok");

  // The file ends before the range: the answer is cut short and the body is told why.
  asio::io_context client_io;
  tcp::socket s(client_io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(s, asio::buffer(get("/beyond", "x")));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  // The overload with an error code is needed because the connection is expected to close early;
  // the other one would throw.
  bhttp::read(s, buffer, parser, ec);
  EXPECT_EQ(ec, bhttp::error::partial_message);
  // 299000 bytes arrive of the 400000 promised: everything from the offset to the end of the file.
  EXPECT_EQ(parser.get().body().size(), bytes.size() - 1000);
  EXPECT_EQ(ended(), "early eof");
  ::close(fd);
  ::unlink(path.c_str());
}

TEST_F(HttpTest, DashboardRouter) {
  // Nothing listens on this address in the test; it is only expected to appear in the page.
  startup::SocketAddress cdn_addr(asio::ip::address_v4::loopback(), 20002);
  uint16_t port = serve([&](const startup::SocketAddress& a) {
    // The origin policy is built from the listener's own port, so it can only be made once that
    // port is known.
    auto ws =
        std::make_shared<nolt_server::websocket::WsProxyState>(nolt_server::websocket::WsProxyState{
            [](uint32_t, std::string_view, std::string_view) -> asio::awaitable<std::string> {
              co_return std::string();
            },
            nolt_server::websocket::new_ws_push_channel(),
            std::make_shared<http_transport::BrowserOriginPolicy>(
                local_origin_policy(a.port()).value()),
            tracker});
    return dashboard_router(ws, a, cdn_addr, tracker);
  });
  std::string host = fmt::format("127.0.0.1:{}", port);

  // A path that matches nothing else gets the page with 200, so the browser application can handle
  // its own routes.
  Reply page = tcp_exchange(port, get("/some/app/route", host));
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
  EXPECT_NE(page.body.find("http://127.0.0.1:20002"), std::string::npos) << "the page names the CDN origin";
  EXPECT_GT(tracker->activity_snapshot().reconnect_grace_remaining_ms, 0u) << "the page was served";

  Reply post = tcp_exchange(port, fmt::format("POST /anything HTTP/1.1\r\nHost: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", host));
  // The catch-all does not turn every request into a page: a POST to the same kind of path is
  // refused.
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(tcp_exchange(port, get("/", "localhost:1")).status, 421u);

  // The websocket path wins over the catch-all; its refusal and its 101 carry nosniff.
  Reply refused = tcp_exchange(port, get(http_transport::kLocalWebsocketPath, host,
                                         "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                         "Sec-WebSocket-Version: 13\r\n"));
  // The upgrade headers are all there, so the missing Origin is what this refusal is about.
  EXPECT_EQ(refused.status, 403u) << "the local channel requires an Origin";
  EXPECT_EQ(refused.body, "WebSocket origin is not allowed");
  EXPECT_EQ(refused.header("x-content-type-options"), "nosniff");

  asio::io_context client_io;
  websocket::stream<tcp::socket> client(client_io);
  client.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // Beast does not send an Origin by itself, and without one this handshake would end in the 403
  // seen above.
  client.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
    r.set(bhttp::field::origin, fmt::format("http://{}", host));
  }));
  // Handed to handshake() so that the headers of the 101 answer can be examined afterwards.
  websocket::response_type answer;
  client.handshake(answer, host, std::string(http_transport::kLocalWebsocketPath));
  EXPECT_EQ(answer.result_int(), 101u);
  EXPECT_EQ(answer["x-content-type-options"], "nosniff");
  client.close(websocket::close_code::normal);

  // HTTP/2 has no upgrade: the page is served, the websocket path refused as no handshake.
  std::string base = "http://" + host;
  std::string page2 = curl_h2(base + "/");
  // On failure only the last 200 characters are printed, since the page itself may be long.
  EXPECT_TRUE(page2.ends_with(" 2 200")) << page2.substr(page2.size() > 200 ? page2.size() - 200 : 0);
  // An allowed Origin is sent, so the 400 cannot be an origin refusal, which would be 403.
  EXPECT_EQ(
      curl_h2(fmt::format("-H 'Origin: {}' {}{}", base, base, http_transport::kLocalWebsocketPath)),
      " 2 400");
}

TEST_F(HttpTest, AbsentWebsocketHandlerAnswers404InsideTheLayers) {
  // The websocket path keeps its own route without a handler. Otherwise the catch-all would take
  // it and answer 200 with the page.
  uint16_t port = serve(
      [&](const startup::SocketAddress& a) { return dashboard_router(nullptr, a, a, tracker); });
  Reply r = tcp_exchange(
      port, get(http_transport::kLocalWebsocketPath, fmt::format("localhost:{}", port)));
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
}

TEST_F(HttpTest, SpawnedListenerLogsAndOutlivesAcceptErrors) {
  nolt::log::ScopedCapture capture;
  nolt::metrics::Registry registry;
  auto acceptor =
      open_tcp_listener(io.get_executor(), "metrics",
                        startup::SocketAddress(asio::ip::address_v4::loopback(), 0), std::nullopt);
  ASSERT_TRUE(acceptor);
  uint16_t port = acceptor->local_endpoint().port();
  // Noted before the acceptor is moved into the listener, which goes on using the same descriptor.
  int fd = acceptor->native_handle();
  // A pause of one millisecond after a failed accept lets several failures happen within the wait
  // below.
  http_transport::ListenerOptions quick{std::chrono::milliseconds(1)};
  http_transport::ListenerTask task = spawn_http_listener(
      io.get_executor(), "metrics", std::move(*acceptor), metrics_router(registry), quick);
  start();
  // A finished request proves that the listener is running, so its start event can be looked up
  // without a wait.
  EXPECT_EQ(tcp_exchange(port, get("/metrics", "x")).status, 200u);

  auto events = capture.events();
  auto started = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.message == "HTTP listener starting"; });
  ASSERT_NE(started, events.end());
  EXPECT_EQ(started->target, "nolt_server::http_transport");
  EXPECT_EQ(started->field("address"), fmt::format("127.0.0.1:{}", port));
  EXPECT_EQ(started->field("listener"), "metrics");

  // A listening socket that was shut down fails every accept with EINVAL: not transient, so
  // each failure is logged and accepting pauses, but the listener does not end.
  ::shutdown(fd, SHUT_RDWR);
  // Takes a fresh copy of the events on each call, because the listener keeps adding to them.
  auto accept_errors = [&] {
    auto all = capture.events();
    return std::count_if(all.begin(), all.end(), [](const auto& e) { return e.message.starts_with("accept error: "); });
  };
  // A bounded wait for the listener's own events, not for a timer.
  for (int i = 0; i < 5000 && accept_errors() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // One error could also be the last thing a dying listener logs; a second one needs another
  // accept.
  EXPECT_GE(accept_errors(), 2) << "accepting resumed after the pause";

  task.abort();
  auto ended = nolt::testing::wait_on(io, std::move(task).join());
  ASSERT_TRUE(ended) << ended.error().message();
  // Two results are nested: the outer one says that the join worked, the inner one how the
  // listener ended. An aborted listener counts as failed, and the error bears the listener's name.
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().message(), "metrics listener failed");
}

TEST_F(HttpTest, Http2PrefaceIsServedByTheSameRouter) {
  nolt::metrics::Registry registry;
  registry.counter("nolt_test_requests_total");
  uint16_t port = serve([&](const startup::SocketAddress&) {
    http_transport::Router r = http_transport::Router();
    r.route("/metrics", bhttp::verb::get,
            [&registry](http_transport::Request&) -> asio::awaitable<http_transport::Response> {
              co_return serve_metrics(registry);
            });
    r.route("/echo", bhttp::verb::post,
            buffered([](http_transport::Request&,
                        std::string body) -> asio::awaitable<http_transport::Response> {
              co_return http_transport::Response::text(bhttp::status::ok, "got " + body);
            }));
    // The body piece by piece as it arrives, into a buffer smaller than the body.
    r.route("/pieces", bhttp::verb::post,
            streamed([](http_transport::Request& req) -> asio::awaitable<http_transport::Response> {
              std::string body;
              int pieces = 0;
              // Three bytes at a time, so the eight-byte body needs at least three reads, such as
              // 3, 3 and 2. A read of zero bytes marks the end.
              for (char buf[3];;) {
                auto n = co_await req.read_body_some(buf);
                // A streamed handler sees read errors itself and must turn them into an answer,
                // where buffered() does it for the other route.
                if (!n) co_return body_error_answer(n.error());
                if (*n == 0) break;
                body.append(buf, *n);
                ++pieces;
              }
              co_return http_transport::Response::text(
                  bhttp::status::ok, fmt::format("{} pieces {}", pieces >= 3, body));
            }));
    r.layer([](http_transport::Request& req,
               const http_transport::Handler& next) -> asio::awaitable<http_transport::Response> {
      // Exactly the length of "12345678", so the bodies below also show that a body at the limit
      // is accepted.
      req.body_limit = 8;
      co_return co_await next(req);
    });
    return std::make_shared<const http_transport::Router>(std::move(r));
  });
  std::string base = fmt::format("http://127.0.0.1:{}", port);
  std::string metrics = curl_h2(base + "/metrics");
  EXPECT_NE(metrics.find("nolt_test_requests_total 0"), std::string::npos) << metrics;
  EXPECT_TRUE(metrics.ends_with(" 2 200")) << metrics;
  // The -d option makes curl send a POST with this text as its body.
  EXPECT_EQ(curl_h2("-d 12345678 " + base + "/echo"), "got 12345678 2 200");
  EXPECT_EQ(curl_h2("-d 12345678 " + base + "/pieces"), "true pieces 12345678 2 200");
  // (An answer given before the client has sent its whole body ends the stream with
  // RST_STREAM NO_ERROR, which this curl reports as a failure when it is still sending; the
  // over-limit answer is checked over HTTP/1.1 in BodyLimitCountsChunkedBodies.)
  EXPECT_EQ(curl_h2(base + "/nowhere"), " 2 404");
  // With -I curl sends HEAD and prints the headers, so the output starts with the status line
  // instead of a body.
  std::string head = curl_h2("-I " + base + "/metrics");
  EXPECT_TRUE(head.starts_with("HTTP/2 200")) << head;
  EXPECT_NE(head.find("content-length: "), std::string::npos) << head;
  // The HTTP/1.1 side of the same port is unchanged.
  EXPECT_EQ(tcp_exchange(port, get("/nowhere", "x")).status, 404u);
  // The same eight bytes with a known length and in chunks of 5 and 3. The reads need not line up
  // with the chunks, but at least three are needed either way.
  for (std::string_view framing :
       {"Content-Length: 8\r\n\r\n12345678",
        "Transfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n3\r\n678\r\n0\r\n\r\n"}) {
    Reply pieces =
        tcp_exchange(port, fmt::format("POST /pieces HTTP/1.1\r\nHost: x\r\n{}", framing));
    EXPECT_EQ(pieces.body, "true pieces 12345678") << framing;
  }
  Reply over = tcp_exchange(port,
                            "POST /pieces HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "9\r\n123456789\r\n0\r\n\r\n");
  // A chunked request announces no total, so nothing can refuse it up front; the ninth byte makes
  // read_body_some fail inside the handler.
  EXPECT_EQ(over.status, 413u) << "found over the limit while it is read";
}

}  // namespace
}  // namespace nolt_server::http_transport
