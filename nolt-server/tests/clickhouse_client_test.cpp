// The ClickHouse client against the stand-in over real HTTP and HTTPS.
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clickhouse/client.h"
#include "clickhouse/literal.h"
#include "clickhouse/rowbinary.h"
#include "clickhouse/store.h"
#include "tests/fixtures/clickhouse_standin.h"
#include "tests/fixtures/pg_fixture.h"
#include "tests/fixtures/tls_certs.h"

namespace nolt_server::clickhouse {
namespace {

using nolt::ErrorKind;

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
                 [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
  io.restart();
  io.run();
  return std::move(*out);
}

class ClickHouseClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = nolt::test::ClickHouseStandin::start();
    ASSERT_TRUE(started) << started.error();
    ch.emplace(std::move(*started));
  }
  Client client(std::string password = {}) {
    return Client(io.get_executor(), ch->url(), ch->user(),
                  password.empty() ? ch->password() : password, Transport{});
  }

  asio::io_context io;
  std::optional<nolt::test::ClickHouseStandin> ch;
};

TEST_F(ClickHouseClientTest, QueriesReuseOneConnection) {
  Client c = client();
  for (int i = 0; i < 3; ++i) {
    auto r = run(io, c.query("SELECT 1"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "1\n");
  }
}

TEST_F(ClickHouseClientTest, ServerErrorsCarryTheirCode) {
  auto wrong = run(io, client("not-the-password").query("SELECT 1"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::server);
  EXPECT_FALSE(wrong.error().code().empty());
  EXPECT_FALSE(is_transient_clickhouse_error(wrong.error()));

  auto bad = run(io, client().query("SELECT FROM WHERE"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::server);
  // The connection stays usable after an error answer.
  Client c = client();
  ASSERT_FALSE(run(io, c.query("SELECT nonsense(")));
  EXPECT_TRUE(run(io, c.query("SELECT 1")));
}

TEST_F(ClickHouseClientTest, RefusedConnectionsAreTransient) {
  ASSERT_TRUE(ch->stop());
  auto r = run(io, client().query("SELECT 1"));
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
    return run(io, c.query("SELECT 1"));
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
  auto r = run(io, c.query("SELECT 1", Deadlines{{}, std::chrono::milliseconds(100)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::timeout) << r.error();
  EXPECT_EQ(r.error().chain().back(), "timeout expired");
  EXPECT_TRUE(is_transient_clickhouse_error(r.error()));
}

TEST_F(ClickHouseClientTest, StreamedInsertInManyChunks) {
  Client c = client();
  ASSERT_TRUE(run(io, c.query("CREATE DATABASE IF NOT EXISTS t")));
  ASSERT_TRUE(run(io, c.query("CREATE TABLE t.rows (k String, v Int64) ENGINE = MergeTree ORDER BY k")));
  constexpr int kRows = 60000;  // several chunks of the insert buffer
  auto inserted = run(io, [&]() -> asio::awaitable<nolt::Result<void>> {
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
  auto count = run(io, c.query("SELECT count(), sum(v) FROM t.rows"));
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, fmt::format("{}\t{}\n", kRows, int64_t{kRows} * (kRows - 1) / 2));
}

TEST_F(ClickHouseClientTest, BoundLiteralsComeBackByteForByte) {
  Client c = client();
  std::mt19937_64 rng(7);
  static const char kSpecial[] = {'\'', '\\', '\0', '\n', '\t', '?', '"', '`', '\xc3', '\xa9', '\xff', '\x7f'};
  for (int n = 0; n < 200; ++n) {
    std::string raw(rng() % 16, '\0');
    for (char& ch : raw) ch = (rng() % 2) ? kSpecial[rng() % sizeof kSpecial] : static_cast<char>(rng() % 128);
    auto sql = bind("SELECT ? AS s FORMAT RowBinary", {raw});
    ASSERT_TRUE(sql);
    auto answer = run(io, c.query(*sql));
    ASSERT_TRUE(answer) << answer.error() << " for " << *sql;
    RowBinaryReader r(*answer);
    auto back = r.string();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, raw) << *sql;
  }
}

TEST(ClickHouseTls, PinnedCertificateOnly) {
  auto served = nolt::test::self_signed({"localhost"});
  auto other = nolt::test::self_signed({"localhost"});
  ASSERT_TRUE(served && other);
  nolt::test::StandinOptions options;
  options.tls_cert_pem = served->cert_pem;
  options.tls_key_pem = served->key_pem;
  auto ch = nolt::test::ClickHouseStandin::start(options);
  ASSERT_TRUE(ch) << ch.error();
  asio::io_context io;

  auto query_with = [&](const std::string& pem, std::string url) {
    Transport t;
    t.tls = pinned_tls_context(pem).value();
    t.verify_host = "localhost";
    Client c(io.get_executor(), std::move(url), ch->user(), ch->password(), std::move(t));
    return run(io, c.query("SELECT 1"));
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
  auto refused = run(io, plain.query("SELECT 1"));
  ASSERT_FALSE(refused) << "a plain transport never speaks https";
}

}  // namespace
}  // namespace nolt_server::clickhouse
