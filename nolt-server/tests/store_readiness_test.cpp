// Store readiness: the ClickHouse schema retry against a stand-in that is not up yet, or that
// refuses the login.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "common/core/log.h"
#include "common/testing/ports.h"
#include "nolt-server/src/clickhouse/store.h"
#include "nolt-server/src/startup/store_readiness.h"
#include "nolt-server/tests/standin_client.h"

namespace nolt_server {

namespace asio = boost::asio;
namespace {

using nolt::testing::ClickHouseStandin;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The waits double from 1 s to 16 s and are then capped at 30 s instead of 32. Seven failed
// attempts and one success give the eight log lines expected below.
TEST(ClickHouseSchemaRetry, WaitsDoublingUpToThirtySecondsUntilTheServerIsUp) {
  uint16_t port = nolt::testing::free_port();
  boost::asio::io_context io;
  clickhouse::Client client(io.get_executor(), "http://127.0.0.1:" + std::to_string(port), "nolt",
                            "standin-secret", {});
  std::vector<int> delays;
  std::optional<ClickHouseStandin> standin;
  // Replaces the real wait: it records the delay and returns at once, so the 91 s of backoff take
  // no time.
  startup::RetrySleep sleep = [&](std::chrono::seconds d) -> asio::awaitable<void> {
    delays.push_back(static_cast<int>(d.count()));
    // A stand-in that failed to start would leave the loop retrying for ever.
    if (delays.size() > 7) throw std::runtime_error("still retrying after the stand-in started");
    if (delays.size() == 7) {
      nolt::testing::StandinOptions options;
      options.port = port;
      auto started = ClickHouseStandin::start(options);
      EXPECT_TRUE(started) << started.error().to_string();
      if (started) standin.emplace(std::move(*started));
    }
    co_return;
  };
  nolt::log::ScopedCapture capture;
  auto done = nolt::testing::run_io(io, startup::ensure_clickhouse_schema_retrying(client, sleep));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_THAT(delays, ElementsAre(1, 2, 4, 8, 16, 30, 30));
  std::vector<std::string> lines;
  // Other parts may log during the run; only the lines of this target are counted.
  for (const auto& e : capture.events()) {
    if (e.target == "nolt_server::clickhouse") lines.push_back(e.message);
  }
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_THAT(lines[0], StartsWith("ClickHouse not ready, retrying in 1s: "));
  EXPECT_THAT(lines[5], StartsWith("ClickHouse not ready, retrying in 30s: "));
  EXPECT_EQ(lines[7], "ClickHouse schema ready");
}

// A rejected login is an answer from a running server, which waiting would not change. It
// therefore ends the loop as a server error without a single sleep, unlike the refused connections
// of the test above.
TEST(ClickHouseSchemaRetry, ServerErrorEndsAtTheFirstAttempt) {
  auto standin = ClickHouseStandin::start();
  ASSERT_TRUE(standin) << standin.error().to_string();
  boost::asio::io_context io;
  clickhouse::Client client(io.get_executor(), standin->url(), "nolt", "wrong password", {});
  int sleeps = 0;
  startup::RetrySleep sleep = [&](std::chrono::seconds) -> asio::awaitable<void> {
    ++sleeps;
    co_return;
  };
  auto done = nolt::testing::run_io(io, startup::ensure_clickhouse_schema_retrying(client, sleep));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "ClickHouse schema setup failed permanently; refusing to start");
  EXPECT_EQ(done.error().kind(), nolt::ErrorKind::server);
  EXPECT_EQ(sleeps, 0);
}

}  // namespace
}  // namespace nolt_server
