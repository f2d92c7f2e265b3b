// The ClickHouse client against the stand-in over real HTTP and HTTPS, and against a raw loopback
// peer for exchanges the stand-in does not make.
#include <atomic>
#include <future>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/testing/clickhouse_standin.h"
#include "common/testing/pg_fixture.h"
#include "common/testing/run_io.h"
#include "common/testing/tls_certs.h"
#include "nolt-server/src/clickhouse/client.h"
#include "nolt-server/src/clickhouse/literal.h"
#include "nolt-server/src/clickhouse/rowbinary.h"
#include "nolt-server/src/clickhouse/store.h"

namespace nolt_server::clickhouse {
namespace {

using nolt::ErrorKind;

using nolt::testing::run_io;

class ClickHouseClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = nolt::testing::ClickHouseStandin::start();
    ASSERT_TRUE(started) << started.error();
    ch.emplace(std::move(*started));
  }
  Client client(std::string password = {}) {
    return Client(io.get_executor(), ch->url(), ch->user(),
                  password.empty() ? ch->password() : password, Transport{});
  }

  asio::io_context io;
  std::optional<nolt::testing::ClickHouseStandin> ch;
};

TEST_F(ClickHouseClientTest, QueriesReuseOneConnection) {
  Client c = client();
  for (int i = 0; i < 3; ++i) {
    auto r = run_io(io, c.query("SELECT 1"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "1\n");
  }
}

TEST_F(ClickHouseClientTest, ServerErrorsCarryTheirCode) {
  auto wrong = run_io(io, client("not-the-password").query("SELECT 1"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::server);
  EXPECT_FALSE(wrong.error().code().empty());
  EXPECT_FALSE(is_transient_clickhouse_error(wrong.error()));

  auto bad = run_io(io, client().query("SELECT FROM WHERE"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::server);
  // The connection stays usable after an error answer.
  Client c = client();
  ASSERT_FALSE(run_io(io, c.query("SELECT nonsense(")));
  EXPECT_TRUE(run_io(io, c.query("SELECT 1")));
}

TEST_F(ClickHouseClientTest, RefusedConnectionsAreTransient) {
  ASSERT_TRUE(ch->stop());
  auto r = run_io(io, client().query("SELECT 1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::network);
  EXPECT_TRUE(is_transient_clickhouse_error(r.error()));
  EXPECT_THAT(r.error().chain().back(), testing::StartsWith("network error: ")) << r.error();
}

// A URL that can never name a server is a lasting failure, or start-up would retry it for ever.
TEST_F(ClickHouseClientTest, UrlsThatCannotWorkAreNotTransient) {
  std::string authority = ch->url().substr(ch->url().find("://") + 3);
  auto query = [&](std::string url) {
    Client c(io.get_executor(), std::move(url), ch->user(), ch->password(), Transport{});
    return run_io(io, c.query("SELECT 1"));
  };
  EXPECT_TRUE(query("HTTP://" + authority)) << "the scheme is case-insensitive";
  for (std::string url : {authority, "ftp://" + authority, std::string("http://")}) {
    auto r = query(url);
    ASSERT_FALSE(r) << url;
    EXPECT_FALSE(is_transient_clickhouse_error(r.error())) << r.error();
  }
}

TEST(ClickHouseDeadlines, SilentServerIsATimeout) {
  asio::io_context io;
  // Accepted by the kernel's backlog, never answered.
  asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
  Client c(io.get_executor(), fmt::format("http://127.0.0.1:{}", silent.local_endpoint().port()),
           "u", "p", Transport{});
  auto r = run_io(io, c.query("SELECT 1", Deadlines{{}, std::chrono::milliseconds(100)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::timeout) << r.error();
  EXPECT_EQ(r.error().chain().back(), "timeout expired");
  EXPECT_TRUE(is_transient_clickhouse_error(r.error()));
}

// A loopback HTTP peer on its own thread that answers every request with `answer`. Its first
// connection misbehaves as a ClickHouse server can: with `head_only` it answers as soon as the
// request's head is in and closes with the body unread (an early refusal); otherwise it closes
// after the first answer, or with `close_next` it takes the next request and closes unanswered
// (the server ending an idle connection just as it is reused). Later connections behave.
class RawPeer {
 public:
  struct Script {
    std::string answer;
    bool head_only = false;
    bool close_next = false;
  };

  explicit RawPeer(Script script)
      : script_(std::move(script)), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RawPeer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const {
    return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port());
  }
  int connections() const { return connections_; }
  // Ready once the first connection was closed.
  std::shared_future<void> first_closed() const { return first_closed_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
      bool first = connections_++ == 0;
      asio::co_spawn(io_, serve(std::move(sock), first), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket sock, bool first) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    auto on = asio::redirect_error(asio::use_awaitable, ec);
    for (int n = 0; !ec; ++n) {
      http::request_parser<http::string_body> req;
      req.body_limit(boost::none);
      if (first && script_.head_only) {
        co_await http::async_read_header(sock, buffer, req, on);
      } else {
        co_await http::async_read(sock, buffer, req, on);
      }
      if (ec || (first && n == 1)) break;
      co_await asio::async_write(sock, asio::buffer(script_.answer), on);
      if (first && !script_.close_next) break;
    }
    sock.close(ec);
    if (first) closed_.set_value();
  }

  Script script_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> connections_{0};
  std::promise<void> closed_;
  std::shared_future<void> first_closed_ = closed_.get_future().share();
  std::thread thread_;
};

constexpr std::string_view kAnswerOne =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nKeep-Alive: timeout=30\r\n\r\n1\n";

// Streams rows of 1 KiB into an insert until a chunk fails or `chunks` were sent, then ends it.
asio::awaitable<nolt::Result<void>> insert_chunks(const Client& c, int chunks) {
  auto ins = co_await c.insert("INSERT INTO t.rows FORMAT RowBinary", Deadlines{});
  if (!ins) co_return std::unexpected(ins.error());
  for (size_t bytes = 0; bytes < size_t(chunks) * Insert::kChunkBytes; bytes += 1024) {
    RowBinaryWriter(ins->buffer()).string(std::string(1020, 'r'));
    auto sent = co_await ins->send_if_full();
    if (!sent) co_return sent;
  }
  co_return co_await ins->end();
}

// A server that refuses an insert from its head closes while rows are still streaming in; the
// failed write must not hide its answer behind a transient network error.
TEST(ClickHouseProtocolEdges, EarlyRefusalOfAStreamedInsertIsTheServersError) {
  std::string body =
      "Code: 516. DB::Exception: nolt: Authentication failed. (AUTHENTICATION_FAILED)\n";
  RawPeer peer({.answer = fmt::format("HTTP/1.1 403 Forbidden\r\nX-ClickHouse-Exception-Code: "
                                      "516\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
                                      body.size(), body),
                .head_only = true});
  asio::io_context io;
  Client c(io.get_executor(), peer.url(), "nolt", "wrong", Transport{});
  auto r = run_io(io, insert_chunks(c, 1024));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::server) << r.error();
  EXPECT_EQ(r.error().code(), "516");
  EXPECT_THAT(r.error().to_string(), testing::HasSubstr("Authentication failed"));
  EXPECT_FALSE(is_transient_clickhouse_error(r.error()));
}

// A pooled connection the server closed meanwhile costs a new connection, not a failure: whether
// the close was seen before reuse or only when the request went unanswered. A server that took a
// request which writes may have run it, so neither an insert statement nor a streamed insert is
// sent again.
TEST(ClickHouseProtocolEdges, StaleKeepAliveConnections) {
  enum class Second { select, insert_statement, streamed_insert };
  struct Case {
    std::string name;
    bool close_next;
    Second second;
    bool succeeds;
    int connections;
  };
  const Case cases[] = {
      {"closed before reuse", false, Second::select, true, 2},
      {"closed when reused", true, Second::select, true, 2},
      {"insert statement closed before reuse", false, Second::insert_statement, true, 2},
      {"insert statement taken before the close was seen", true, Second::insert_statement, false,
       1},
      {"insert sent before the close was seen", true, Second::streamed_insert, false, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawPeer peer({.answer = std::string(kAnswerOne), .close_next = tc.close_next});
    asio::io_context io;
    Transport transport;
    transport.idle_timeout = std::chrono::hours(1);
    Client c(io.get_executor(), peer.url(), "nolt", "secret", transport);
    auto first = run_io(io, c.query("SELECT 1"));
    ASSERT_TRUE(first) << first.error();
    if (!tc.close_next) peer.first_closed().wait();
    nolt::Result<void> second;
    if (tc.second == Second::streamed_insert) {
      second = run_io(io, insert_chunks(c, 0));
    } else {
      auto answered = run_io(
          io,
          c.query(tc.second == Second::select ? "SELECT 1" : "INSERT INTO t.rows VALUES ('r')"));
      second = answered ? nolt::Result<void>{} : std::unexpected(answered.error());
    }
    EXPECT_EQ(second.has_value(), tc.succeeds) << (second ? "" : second.error().to_string());
    if (!tc.succeeds) {
      EXPECT_EQ(second.error().kind(), ErrorKind::network) << second.error();
    }
    EXPECT_EQ(peer.connections(), tc.connections);
  }
}

TEST_F(ClickHouseClientTest, StreamedInsertInManyChunks) {
  Client c = client();
  ASSERT_TRUE(run_io(io, c.query("CREATE DATABASE IF NOT EXISTS t")));
  ASSERT_TRUE(
      run_io(io, c.query("CREATE TABLE t.rows (k String, v Int64) ENGINE = MergeTree ORDER BY k")));
  constexpr int kRows = 60000;  // several chunks of the insert buffer
  auto inserted = run_io(io, [&]() -> asio::awaitable<nolt::Result<void>> {
    auto ins = co_await c.insert("INSERT INTO t.rows(`k`,`v`) FORMAT RowBinary", Deadlines{});
    if (!ins) co_return std::unexpected(ins.error());
    for (int i = 0; i < kRows; ++i) {
      RowBinaryWriter w(ins->buffer());
      w.string(fmt::format("key-{:06}", i));
      w.int64(i);
      auto sent = co_await ins->send_if_full();
      if (!sent) co_return sent;
    }
    co_return co_await ins->end();
  }());
  ASSERT_TRUE(inserted) << inserted.error();
  auto count = run_io(io, c.query("SELECT count(), sum(v) FROM t.rows"));
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, fmt::format("{}\t{}\n", kRows, int64_t{kRows} * (kRows - 1) / 2));
}

TEST_F(ClickHouseClientTest, BoundLiteralsComeBackByteForByte) {
  Client c = client();
  std::mt19937_64 rng(7);
  static const char kSpecial[] = {'\'', '\\', '\0',   '\n',   '\t',   '?',
                                  '"',  '`',  '\xc3', '\xa9', '\xff', '\x7f'};
  for (int n = 0; n < 200; ++n) {
    std::string raw(rng() % 16, '\0');
    for (char& ch : raw)
      ch = (rng() % 2) ? kSpecial[rng() % sizeof kSpecial] : static_cast<char>(rng() % 128);
    auto sql = bind("SELECT ? AS s FORMAT RowBinary", {raw});
    ASSERT_TRUE(sql);
    auto answer = run_io(io, c.query(*sql));
    ASSERT_TRUE(answer) << answer.error() << " for " << *sql;
    RowBinaryReader r(*answer);
    auto back = r.string();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, raw) << *sql;
  }
}

TEST(ClickHouseTls, PinnedCertificateOnly) {
  auto served = nolt::testing::self_signed({"localhost"});
  auto other = nolt::testing::self_signed({"localhost"});
  ASSERT_TRUE(served && other);
  nolt::testing::StandinOptions options;
  options.tls_cert_pem = served->cert_pem;
  options.tls_key_pem = served->key_pem;
  auto ch = nolt::testing::ClickHouseStandin::start(options);
  ASSERT_TRUE(ch) << ch.error();
  asio::io_context io;

  auto query_with = [&](const std::string& pem, std::string url) {
    Transport t;
    t.tls = pinned_tls_context(pem).value();
    t.verify_host = "localhost";
    Client c(io.get_executor(), std::move(url), ch->user(), ch->password(), std::move(t));
    return run_io(io, c.query("SELECT 1"));
  };
  auto ok = query_with(served->cert_pem, ch->url());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "1\n");

  auto wrong_root = query_with(other->cert_pem, ch->url());
  ASSERT_FALSE(wrong_root);
  EXPECT_EQ(wrong_root.error().kind(), ErrorKind::network);

  auto plain_url = query_with(served->cert_pem, fmt::format("http://localhost:{}", ch->port()));
  ASSERT_FALSE(plain_url);
  EXPECT_EQ(plain_url.error().kind(), ErrorKind::network);

  Client plain(io.get_executor(), ch->url(), ch->user(), ch->password(), Transport{});
  auto refused = run_io(io, plain.query("SELECT 1"));
  ASSERT_FALSE(refused) << "a plain transport never speaks https";
}

}  // namespace
}  // namespace nolt_server::clickhouse
