// The HTTP client against a scripted local server, plain and TLS: what goes on the wire, how
// answers are framed and streamed, and every limit.
#include "common/http_client/client.h"
#include "common/testing/run_io.h"
#include "common/testing/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/testing/ports.h"
#include "common/testing/tls_certs.h"

namespace nolt::http {
namespace {

using nolt::testing::run_io;

namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One step of a scripted answer: wait, then write bytes.
struct Step {
  // The pause comes before the write, so a wait on the first step delays the answer's head, and
  // one on a later step stalls the body partway.
  std::chrono::milliseconds wait{0};
  std::string bytes;
};
using Script = std::vector<Step>;

// A request as the server parsed it, copied out of the parser. `body` holds the payload with any
// chunked framing already removed, so both ways of sending compare alike.
struct Seen {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Matches without regard to case and returns the first hit. A header that was not sent gives an
  // empty string, the same as one sent empty.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (boost::beast::iequals(n, name)) return v;
    }
    return {};
  }
};

// Answers each connection with the script for its request, then closes it.
class ScriptedServer {
 public:
  // Port 0 lets the system choose a free port, which url() reads back from the acceptor. The
  // acceptor listens before the thread starts, so a client may connect at once. The thread is
  // started in the body, not the initializer list, because serve() uses members declared after
  // `thread_`. `tls` is kept as a plain pointer and must outlive the server.
  explicit ScriptedServer(std::function<Script(const Seen&)> script, asio::ssl::context* tls = {})
      : script_(std::move(script)),
        tls_(tls),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  // serve() blocks in accept(), so a throwaway connection wakes it. `stopping_` must be set first,
  // or the loop could take that connection for a request. The join also waits for a script still
  // running, sleeps included.
  ~ScriptedServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url(std::string_view host = "127.0.0.1") const {
    return fmt::format("{}://{}:{}", tls_ ? "https" : "http", host,
                       acceptor_.local_endpoint().port());
  }
  // Returns a copy under the lock, as the server thread may be appending meanwhile.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Takes one connection at a time. The socket is local to each pass, so leaving the pass closes
  // it, which is what ends an answer that has no announced length.
  void serve() {
    while (!stopping_) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      // `stopping_` is tested again after accept() because the destructor's connection arrives
      // like any other. It stays open until the join returns, so reading a request from it would
      // hang both threads.
      if (ec || stopping_) return;
      if (tls_) {
        asio::ssl::stream<tcp::socket> s(std::move(sock), *tls_);
        s.handshake(asio::ssl::stream_base::server, ec);
        // A client that rejects the certificate fails the handshake here. Only that connection is
        // dropped, and the loop serves the next one.
        if (!ec) answer(s);
      } else {
        answer(sock);
      }
    }
  }
  template <typename Stream>
  void answer(Stream& s) {
    boost::beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    boost::system::error_code ec;
    bhttp::read(s, buffer, req, ec);
    // A request that breaks off before its end is not recorded, so seen() lists only requests that
    // arrived whole.
    if (ec) return;
    Seen seen{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
    for (const auto& f : req) seen.headers.emplace_back(f.name_string(), f.value());
    {
      // Recorded before the first answer byte is written, so a test that has an answer also finds
      // its request in seen(). The inner scope releases the lock before the script sleeps.
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    }
    for (const Step& step : script_(seen)) {
      std::this_thread::sleep_for(step.wait);
      asio::write(s, asio::buffer(step.bytes), ec);
      // A client that hit its limit has closed the connection; once a write fails, the rest of the
      // script is dropped.
      if (ec) return;
    }
  }

  std::function<Script(const Seen&)> script_;
  asio::ssl::context* tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_ = false;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

Script answer(std::string raw) {
  return {{0ms, std::move(raw)}};
}

// `status` stays 0 when send() failed, but keeps its value when only the body failed. `kind` has a
// meaning only when `error` is not empty.
struct Outcome {
  unsigned status = 0;
  std::string body;
  std::string error;  // the error's text, empty on success
  ErrorKind kind = ErrorKind::other;
};

// `req` is taken by value so that it lives in this frame until run_io() returns, as send()
// requires. The coroutine reads its captures through the lambda, a temporary that lasts until the
// end of the same return statement.
Outcome fetch(Client& client, Request req, size_t max = 1 << 24) {
  return run_io([&]() -> asio::awaitable<Outcome> {
    Outcome o;
    auto resp = co_await client.send(req);
    if (!resp) {
      o.error = resp.error().to_string();
      o.kind = resp.error().kind();
      co_return o;
    }
    o.status = resp->status();
    auto body = co_await resp->read_all(max);
    if (!body) {
      o.error = body.error().to_string();
      o.kind = body.error().kind();
    } else {
      o.body = *body;
    }
    co_return o;
  }());
}

TEST(HttpClient, AnswersAreFramedAsTheyAnnounce) {
  struct Case {
    std::string name, raw, body, error;
    ErrorKind kind = ErrorKind::other;
    unsigned status = 200;
  };
  std::vector<Case> cases = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", ""},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nto the end", "to the end", ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "abcde", ""},
      {"longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", "abc", ""},
      {"shorter than announced", "HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\n\r\nabc",
       "", "reading the answer body: connection closed before the body ended", ErrorKind::network,
       206},
      {"status kept", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", "no", "", {}, 404},
      {"no answer", "", "", "reading the answer: connection closed before an answer",
       ErrorKind::network, 0},
      {"malformed head", "HTTP/1.1 abc\r\n\r\n", "", "reading the answer: bad status",
       ErrorKind::network, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const Seen&) { return answer(c.raw); });
    Client client;
    Outcome o = fetch(client, {.url = server.url() + "/x"});
    EXPECT_EQ(o.error, c.error);
    // The "status kept" case passes `{}` for the kind merely to reach the status field, so the
    // kind is compared only where an error is expected.
    if (!c.error.empty()) {
      EXPECT_EQ(o.kind, c.kind);
    }
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.body, c.body);
  }
}

// Each byte its own read: an empty chunked body cut this way once stopped Beast's parser on an
// assertion.
TEST(HttpClient, ChunkedAnswersCutIntoSingleBytes) {
  for (std::string chunks : {"0\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(chunks);
    ScriptedServer server([&](const Seen&) {
      Script script = answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      // The 1 ms pauses keep the bytes from being written back to back, so that each tends to
      // reach the client in a read of its own.
      for (char c : chunks) script.push_back({1ms, std::string(1, c)});
      return script;
    });
    Client client;
    Outcome o = fetch(client, {.url = server.url() + "/x"});
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.status, 200u);
    // The empty body is exactly 5 bytes on the wire, "0\r\n\r\n"; the other case is 13, so the
    // length tells which one ran.
    EXPECT_EQ(o.body, chunks.size() > 5 ? "abc" : "");
  }
}

TEST(HttpClient, SendsMethodTargetHeadersAndBody) {
  ScriptedServer server([](const Seen&) { return answer("HTTP/1.1 204 No Content\r\n\r\n"); });
  Client client;
  Outcome o = fetch(client, {.method = "PUT",
                             .url = server.url() + "/b/o%20x?alt=media&x=%2F",
                             .headers = {{"Range", "bytes=0-9"}, {"X-Two", "a, b"}},
                             .body = "payload"});
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.status, 204u);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  // The escapes must arrive as given: decoding %2F or encoding the % of %20 again would change the
  // target.
  EXPECT_EQ(seen[0].target, "/b/o%20x?alt=media&x=%2F");
  EXPECT_EQ(seen[0].header("host"), server.url().substr(7));
  EXPECT_EQ(seen[0].header("range"), "bytes=0-9");
  EXPECT_EQ(seen[0].header("x-two"), "a, b");
  EXPECT_EQ(seen[0].header("content-length"), "7");
  EXPECT_EQ(seen[0].body, "payload");
}

TEST(HttpClient, StreamsARequestBodyWithOrWithoutItsLength) {
  ScriptedServer server(
      [](const Seen&) { return answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
  Client client;
  // Together with "head|" and "|tail" the body comes to 300010 bytes, which stays under the 1 MiB
  // that Beast's read() accepts for a request body by default.
  std::string big(300000, 'b');
  // Builds a fresh source for each request, since a source is used up as it is read. The views
  // point at literals and at `big`, which outlive every send, and the final "" marks the end.
  auto pieces = [&] {
    auto parts = std::make_shared<std::vector<std::string_view>>(
        std::vector<std::string_view>{"head|", big, "|tail", ""});
    // The index belongs to the closure and moves on with each call. The client must stop at the
    // empty view, because a fifth call would index past the four parts.
    return [parts, i = size_t{0}]() mutable -> asio::awaitable<Result<std::string_view>> {
      co_return (*parts)[i++];
    };
  };
  std::string whole = "head|" + big + "|tail";
  ASSERT_EQ(fetch(client, {.method = "POST",
                           .url = server.url(),
                           .source = pieces(),
                           .content_length = whole.size()})
                .error,
            "");
  ASSERT_EQ(fetch(client, {.method = "POST", .url = server.url(), .source = pieces()}).error, "");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("content-length"), std::to_string(whole.size()));
  EXPECT_EQ(seen[0].body, whole);
  EXPECT_EQ(seen[1].header("transfer-encoding"), "chunked");
  EXPECT_EQ(seen[1].body, whole);

  // The 5 bytes of "head|" fit into the announced 10, but the next piece brings the total to
  // 300005, so the mismatch shows only partway through the body.
  Outcome wrong = fetch(
      client, {.method = "POST", .url = server.url(), .source = pieces(), .content_length = 10});
  EXPECT_EQ(wrong.error, "request body longer than its Content-Length 10");
  BodySource failing = []() -> asio::awaitable<Result<std::string_view>> {
    co_return fail("disk went away");
  };
  EXPECT_EQ(
      fetch(client, {.method = "POST", .url = server.url(), .source = failing, .content_length = 3})
          .error,
      "request body: disk went away");
}

TEST(HttpClient, StreamsTheAnswerInPieces) {
  std::string body(1 << 20, '\0');
  // As 7 is odd, the pattern runs through all 256 byte values before it repeats, so most lost,
  // doubled or swapped pieces show up in the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  ScriptedServer server([&](const Seen&) {
    return Script{
        {0ms, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nX-A: 1\r\n\r\n", body.size())},
        {20ms, body}};
  });
  Client client;
  auto [pieces, got, length, xa] =
      run_io([&]() -> asio::awaitable<std::tuple<int, std::string, uint64_t, std::string>> {
        Request req{.url = server.url()};
        auto resp = co_await client.send(req);
        // EXPECT rather than ASSERT, because ASSERT expands to a plain `return`, which a coroutine
        // does not allow.
        EXPECT_TRUE(resp.has_value());
        std::string out;
        int n = 0;
        while (true) {
          auto more = co_await resp->read_some(out);
          EXPECT_TRUE(more.has_value());
          // Counts calls, including the one that returns false, since that call may still have
          // appended the last bytes.
          ++n;
          if (!more || !*more) break;
        }
        co_return std::tuple{n, out, resp->content_length().value_or(0),
                             std::string(resp->header("x-a").value_or(""))};
      }());
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(got, body);
  EXPECT_EQ(length, body.size());
  EXPECT_EQ(xa, "1");
}

// The server announces 100 bytes, sends none and holds the connection for 1000 ms. A client that
// waited for a body would run into its 500 ms limit and report an error.
TEST(HttpClient, HeadAnswerHasNoBody) {
  ScriptedServer server([](const Seen&) {
    return Script{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}, {1000ms, ""}};
  });
  Client client;
  Outcome o = fetch(client, {.method = "HEAD", .url = server.url(), .limits = {.total = 500ms}});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.body, "");
}

TEST(HttpClient, EveryLimitEndsTheRequest) {
  struct Case {
    std::string name;
    Script script;
    Limits limits;
    std::string error;
  };
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  // Each case leaves one limit able to fire. In "total inside the body" the bytes leave at 0, 150,
  // 300 and 450 ms: no gap comes near the 1 s read limit, so only the 300 ms total can end it.
  std::vector<Case> cases = {
      {"total before the head",
       {{1500ms, head + "abcd"}},
       {.total = 200ms},
       "reading the answer: timed out (request time limit)"},
      {"read before the head",
       {{1500ms, head + "abcd"}},
       {.read = 200ms},
       "reading the answer: timed out"},
      {"read inside the body",
       {{0ms, head + "ab"}, {1500ms, "cd"}},
       {.read = 200ms},
       "reading the answer body: timed out"},
      {"total inside the body",
       {{0ms, head + "a"}, {150ms, "b"}, {150ms, "c"}, {150ms, "d"}},
       {.read = 1s, .total = 300ms},
       "reading the answer body: timed out (request time limit)"},
      {"slow but within",
       {{0ms, head + "a"}, {100ms, "b"}, {100ms, "c"}, {100ms, "d"}},
       {.read = 1s, .total = 2s},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const Seen&) { return c.script; });
    Client client;
    auto start = std::chrono::steady_clock::now();
    Outcome o = fetch(client, {.url = server.url(), .limits = c.limits});
    EXPECT_EQ(o.error, c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(o.kind, ErrorKind::timeout);
      // The bound lies below the 1500 ms stalls, which shows that the client gave up by itself. It
      // is checked before the server's destructor, which sits out the rest of the script.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
    }
  }
}

TEST(HttpClient, RefusesWhatItCannotSend) {
  Client client;
  struct Case {
    Request req;
    std::string error;
  };
  std::vector<Case> cases = {
      {{.url = "ftp://127.0.0.1/x"},
       "invalid URL ftp://127.0.0.1/x: the scheme is neither http nor https"},
      {{.url = "http:///x"}, "invalid URL http:///x: no host"},
      {{.url = "http://127.0.0.1:1/", .headers = {{"X", "a\r\nInjected: 1"}}},
       "invalid HTTP header \"X\""},
      {{.method = "GET X", .url = "http://127.0.0.1:1/"}, "invalid HTTP method \"GET X\""},
  };
  for (const Case& c : cases) {
    Outcome o = fetch(client, c.req);
    EXPECT_EQ(o.error, c.error);
    // Kind `other` shows that the request was refused before any connection was tried, as a failed
    // connect would be `network`.
    EXPECT_EQ(o.kind, ErrorKind::other);
  }
  // Nothing listens on a free port.
  const uint16_t port = nolt::testing::free_port();
  Outcome refused = fetch(client, {.url = fmt::format("http://127.0.0.1:{}/", port)});
  EXPECT_EQ(refused.kind, ErrorKind::network);
  EXPECT_EQ(refused.error, fmt::format("connecting to 127.0.0.1:{}: Connection refused", port));
}

// One self-signed certificate for localhost plays both parts: the server presents it, and the file
// holding it serves as the client's trusted root.
class HttpClientTls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = nolt::testing::self_signed({"localhost"});
    ASSERT_TRUE(pair.has_value());
    server_tls_.use_certificate_chain(asio::buffer(pair->cert_pem));
    server_tls_.use_private_key(asio::buffer(pair->key_pem), asio::ssl::context::pem);
    // One file per process: ctest runs the cases of this fixture side by side.
    cert_file_ = ::testing::TempDir() + "/http_client_roots.XXXXXX.pem";
    // mkstemps() replaces the X's in place, and the 4 keeps the ".pem" suffix out of the pattern.
    // The name in `cert_file_` is final only after this call.
    int fd = ::mkstemps(cert_file_.data(), 4);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before a client loads it.
    std::ofstream(cert_file_) << pair->cert_pem;
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, and the name is still empty if no certificate
    // could be made.
    if (!cert_file_.empty()) std::remove(cert_file_.c_str());
  }

  asio::ssl::context server_tls_{asio::ssl::context::tls_server};
  std::string cert_file_;
  nolt::testing::ScopedEnv env_;
};

TEST_F(HttpClientTls, TrustsRootsFromSslCertFileAndChecksTheName) {
  ScriptedServer server(
      [](const Seen&) { return answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); },
      &server_tls_);
  // Must come before the client is made, since the roots are read at construction.
  env_.set("SSL_CERT_FILE", cert_file_);
  Client trusting;
  Outcome ok = fetch(trusting, {.url = server.url("localhost") + "/", .limits = {.total = 5s}});
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.body, "ok");

  // The certificate names localhost, not the address.
  Outcome wrong_name =
      fetch(trusting, {.url = server.url("127.0.0.1") + "/", .limits = {.total = 5s}});
  EXPECT_EQ(wrong_name.kind, ErrorKind::network);
  EXPECT_TRUE(wrong_name.error.starts_with("TLS handshake with 127.0.0.1: ")) << wrong_name.error;

  env_.unset("SSL_CERT_FILE");
  // A new client is needed here: `trusting` keeps the roots it loaded, whatever happens to the
  // variable afterwards.
  Client system_roots;
  Outcome untrusted =
      fetch(system_roots, {.url = server.url("localhost") + "/", .limits = {.total = 5s}});
  EXPECT_EQ(untrusted.kind, ErrorKind::network);
  EXPECT_TRUE(untrusted.error.starts_with("TLS handshake with localhost: ")) << untrusted.error;
}

TEST_F(HttpClientTls, TrustsOnlyThePinnedCertificate) {
  ScriptedServer server(
      [](const Seen&) { return answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); },
      &server_tls_);
  std::ifstream file(cert_file_);
  std::string pinned(std::istreambuf_iterator<char>(file), {});
  auto client = Client::trusting_only(pinned);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  Outcome ok = fetch(*client, {.url = server.url("localhost") + "/", .limits = {.total = 5s}});
  EXPECT_EQ(ok.body, "ok") << ok.error;

  // Another certificate pinned: the server's is untrusted even when the platform roots hold it.
  env_.set("SSL_CERT_FILE", cert_file_);
  // This certificate also names localhost, so the name check cannot be what fails below; only the
  // missing trust can.
  auto other = nolt::testing::self_signed({"localhost"});
  ASSERT_TRUE(other.has_value());
  auto foreign = Client::trusting_only(other->cert_pem);
  ASSERT_TRUE(foreign.has_value());
  Outcome untrusted =
      fetch(*foreign, {.url = server.url("localhost") + "/", .limits = {.total = 5s}});
  EXPECT_TRUE(untrusted.error.starts_with("TLS handshake with localhost: ")) << untrusted.error;

  // Covers both ways to be refused: text without any PEM block, and a well-framed block whose
  // content is not a certificate.
  EXPECT_FALSE(Client::trusting_only("not a certificate").has_value());
  EXPECT_FALSE(
      Client::trusting_only("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")
          .has_value());
}

}  // namespace
}  // namespace nolt::http
