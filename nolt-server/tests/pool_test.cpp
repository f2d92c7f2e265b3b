// The connection pool: its bound, FIFO waiters, acquire time-out, closing, health check before
// hand-out, lifetime and idle time, the connection retries at open, and what happens to a
// connection whose statement or transaction was abandoned.
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <thread>

#include "common/core/error.h"
#include "common/core/log.h"
#include "nolt-server/tests/pg_support.h"

namespace nolt_server::pg {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using nolt::ErrorKind;
using nolt::Result;
using testing::PgPoolTest;

class PoolTest : public PgPoolTest {
 protected:
  // The backend process id of a pooled connection: tells connections apart.
  static asio::awaitable<Result<int32_t>> backend_pid(PooledConnection& conn) {
    NOLT_CO_LET(rows, conn->query("SELECT pg_backend_pid()"));
    auto row = NOLT_CO_TRY(rows.one());
    co_return row.get<int32_t>(0);
  }
  // The server acts on signals in its own time: polls a count until it reaches 0 (at most ~10 s).
  void wait_for_zero(const std::string& count_sql) {
    std::string count;
    for (int i = 0; i < 200 && (count = value(count_sql)) != "0"; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(count, "0") << count_sql;
  }
  // Starts an acquisition that has to wait; `answer` is set when it ends. True once it is queued.
  asio::awaitable<bool> queue_acquire(std::optional<Result<void>>& answer) {
    auto waiting = pool().stats().waiting;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          auto conn = co_await pool().acquire();
          answer = conn ? Result<void>{} : std::unexpected(conn.error());
        },
        asio::detached);
    co_return co_await until([&] { return pool().stats().waiting == waiting + 1; });
  }
  Result<int32_t> pid_of_next_acquire() {
    return block_on([&]() -> asio::awaitable<Result<int32_t>> {
      NOLT_CO_LET(conn, pool().acquire());
      co_return co_await backend_pid(conn);
    }());
  }
};

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  options_.max_connections = 1;
  std::vector<int> order;
  block_on([&]() -> asio::awaitable<void> {
    auto held = co_await pool().acquire();
    EXPECT_TRUE(held) << held.error();
    auto executor = co_await asio::this_coro::executor;
    for (int id : {1, 2, 3}) {
      asio::co_spawn(
          executor,
          [&, id]() -> asio::awaitable<void> {
            auto conn = co_await pool().acquire();
            EXPECT_TRUE(conn) << conn.error();
            order.push_back(id);
          },
          asio::detached);
      // Each is queued before the next one asks.
      EXPECT_TRUE(co_await until([&] { return pool().stats().waiting == size_t(id); }));
    }
    held = std::unexpected(nolt::Error("given back"));
    EXPECT_TRUE(co_await until([&] { return order.size() == 3; }));
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(pool().stats().open, 1u);
}

TEST_F(PoolTest, AcquireTimesOutWhenEveryConnectionIsOut) {
  auto clock = std::make_shared<nolt::async::ManualClock>();
  options_.clock = clock;
  options_.max_connections = 1;
  std::optional<Result<void>> second;
  block_on([&]() -> asio::awaitable<void> {
    auto held = co_await pool().acquire();
    EXPECT_TRUE(held) << held.error();
    EXPECT_TRUE(co_await queue_acquire(second));
    clock->advance(options_.acquire_timeout - 1ms);
    co_await until([] { return false; }, 5);
    EXPECT_FALSE(second.has_value());  // still waiting
    clock->advance(1ms);
    EXPECT_TRUE(co_await until([&] { return second.has_value(); }));
  }());
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().kind(), ErrorKind::pool_timeout);
  EXPECT_EQ(pool().stats().waiting, 0u);
}

TEST_F(PoolTest, ClosingRefusesNewAcquisitionsAndWakesWaiters) {
  options_.max_connections = 1;
  std::optional<Result<void>> waited;
  block_on([&]() -> asio::awaitable<void> {
    auto held = co_await pool().acquire();
    EXPECT_TRUE(held) << held.error();
    EXPECT_TRUE(co_await queue_acquire(waited));
    pool().close();
    EXPECT_TRUE(co_await until([&] { return waited.has_value(); }));
  }());
  ASSERT_TRUE(waited);
  ASSERT_FALSE(*waited);
  EXPECT_EQ(waited->error().kind(), ErrorKind::pool_closed);
  auto after = pid_of_next_acquire();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), ErrorKind::pool_closed);
  EXPECT_EQ(pool().stats().open, 0u);  // the loan was closed when it came back
}

TEST_F(PoolTest, IdleConnectionsAreReusedAndPingedFirst) {
  options_.max_connections = 2;
  auto first = pid_of_next_acquire();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(pid_of_next_acquire().value(), *first);
  EXPECT_EQ(pool().stats().idle, 1u);

  // The server ends the idle session: the ping notices and a new connection is handed out.
  run(fmt::format("SELECT pg_terminate_backend({})", *first));
  wait_for_zero(fmt::format("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = {}", *first));
  auto replaced = pid_of_next_acquire();
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_NE(*replaced, *first);
  EXPECT_EQ(pool().stats().open, 1u);
}

TEST_F(PoolTest, LifetimeAndIdleTimeCloseConnections) {
  auto clock = std::make_shared<nolt::async::ManualClock>();
  options_.clock = clock;
  options_.max_lifetime = 1800s;
  options_.idle_timeout = 600s;
  options_.reap_interval = 60s;
  auto first = pid_of_next_acquire().value();

  clock->advance(599s);
  pool().reap();
  EXPECT_EQ(pool().stats().idle, 1u);
  // The reaper wakes by itself and finds it idle for 600 s.
  clock->advance(1s);
  EXPECT_TRUE(block_on(until([&] { return pool().stats().idle == 0; })));
  EXPECT_EQ(pool().stats().open, 0u);

  auto second = pid_of_next_acquire().value();
  EXPECT_NE(second, first);
  // Kept busy, it still reaches the end of its life: ages 599, 1198, 1797, then 2396 s.
  for (int i = 0; i < 4; ++i) {
    clock->advance(599s);
    auto pid = pid_of_next_acquire().value();
    EXPECT_EQ(pid == second, i < 3) << i;
  }
}

TEST_F(PoolTest, AnAbandonedStatementIsCancelledAndThePoolStaysHealthy) {
  options_.max_connections = 1;
  auto abandoned = block_on([&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, 100ms);
    auto result = co_await (pool().query("SELECT pg_sleep(600)") ||
                            deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return static_cast<int>(result.index());
  }());
  EXPECT_EQ(abandoned, 1);  // the deadline won

  auto next = block_on([&]() -> asio::awaitable<Result<Rows>> {
    co_return co_await pool().query("SELECT 1::BIGINT");
  }());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)[0].get<int64_t>(0).value(), 1);

  // The sleeping statement was cancelled on the server.
  wait_for_zero(
      "SELECT COUNT(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(600)'"
      " AND state = 'active'");
}

TEST_F(PoolTest, AnOpenTransactionNeverGoesBackIntoThePool) {
  run("CREATE TABLE t (v INT)");
  auto r = block_on([&]() -> asio::awaitable<Result<void>> {
    NOLT_CO_LET(tx, pool().begin());
    NOLT_CO_CHECK(tx.query("INSERT INTO t VALUES (1)"));
    co_return Result<void>{};  // dropped without commit
  }());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(pool().stats().idle, 0u);
  EXPECT_EQ(pool().stats().open, 0u);
  EXPECT_EQ(value("SELECT COUNT(*) FROM t"), "0");

  auto committed = block_on([&]() -> asio::awaitable<Result<void>> {
    NOLT_CO_LET(tx, pool().begin());
    NOLT_CO_CHECK(tx.query("INSERT INTO t VALUES (2)"));
    NOLT_CO_CHECK(tx.commit());
    co_return Result<void>{};
  }());
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ(pool().stats().idle, 1u);
  EXPECT_EQ(value("SELECT COUNT(*) FROM t"), "1");
}

TEST_F(PoolTest, CommitOfAFailedTransactionIsAnError) {
  auto r = block_on([&]() -> asio::awaitable<Result<void>> {
    NOLT_CO_LET(tx, pool().begin());
    auto failed = co_await tx.query("SELECT 1/0");
    EXPECT_FALSE(failed);
    co_return co_await tx.commit();
  }());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("rolled back"), std::string::npos) << r.error();
}

TEST_F(PoolTest, SlowAcquisitionsAreLogged) {
  options_.slow_acquire_threshold = 0s;
  nolt::log::ScopedCapture capture;
  ASSERT_TRUE(pid_of_next_acquire());
  auto events = capture.events();
  auto slow = std::find_if(events.begin(), events.end(), [](const nolt::log::Event& e) {
    return e.level == nolt::log::Level::warn && e.target == "nolt_server::pg";
  });
  ASSERT_NE(slow, events.end());
  EXPECT_TRUE(slow->field("elapsed_ms"));
}

// connect_postgres_pool opens one connection before it answers.
class ConnectPoolTest : public PgPoolTest {
 protected:
  Result<std::shared_ptr<Pool>> connect(const std::string& url, PoolOptions options = {}) {
    return block_on(connect_postgres_pool(url, std::move(options)));
  }
  // connect_postgres_pool on a ManualClock moved by `step` whenever something sleeps on it
  // (never when `step` is 0); nothing when it has not answered after that.
  std::optional<Result<std::shared_ptr<Pool>>> connect_on_manual_clock(const std::string& url,
                                                                       Clock::duration step) {
    auto clock = std::make_shared<nolt::async::ManualClock>();
    PoolOptions options;
    options.clock = clock;
    std::optional<Result<std::shared_ptr<Pool>>> answer;
    block_on([&]() -> asio::awaitable<void> {
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&]() -> asio::awaitable<void> { answer = co_await connect_postgres_pool(url, options); },
          asio::detached);
      if (step == Clock::duration::zero()) {
        co_await until([&] { return answer.has_value(); });
        co_return;
      }
      for (int i = 0; i < 2000 && !answer; ++i) {
        co_await until([&] { return clock->sleepers() > 0 || answer.has_value(); });
        clock->advance(step);
      }
    }());
    return answer;
  }
};

TEST_F(ConnectPoolTest, OpensOneConnectionUpFront) {
  auto pool = connect(url());
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ((*pool)->stats().open, 1u);
  EXPECT_EQ((*pool)->stats().idle, 1u);
  (*pool)->close();
}

TEST_F(ConnectPoolTest, RefusedLoginFailsAtOnceWithItsSqlstate) {
  auto port = nolt::testing::pg_test_tcp_port();
  ASSERT_TRUE(port) << port.error();
  // Roles belong to the whole cluster: one per test database.
  std::string role = "r_" + value("SELECT current_database()");
  run(fmt::format("CREATE ROLE {} LOGIN PASSWORD 'right'", role));
  // On a clock that never moves, a retry would wait for ever: the answer comes without one.
  auto answer = connect_on_manual_clock(
      fmt::format("postgresql://{}:wrong@127.0.0.1:{}/postgres", role, *port), 0ms);
  ASSERT_TRUE(answer) << "the refused login was retried";
  auto& r = *answer;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::sqlstate) << r.error();
  EXPECT_EQ(r.error().code(), "28P01");
  EXPECT_NE(r.error().message().find("password authentication failed"), std::string::npos)
      << r.error();
  auto ok = connect(fmt::format("postgresql://{}:right@127.0.0.1:{}/postgres", role, *port));
  ASSERT_TRUE(ok) << ok.error();
  (*ok)->close();
  ok->reset();
  run(fmt::format("DROP ROLE {}", role));
}

TEST_F(ConnectPoolTest, RefusedConnectionsAreRetriedUntilTheTimeOut) {
  // A socket folder without a server: every attempt is refused, then retried after a pause.
  auto answer = connect_on_manual_clock(
      "postgresql://postgres@/postgres?host=/nonexistent-nolt-dir&port=1", 10ms);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().kind(), ErrorKind::pool_timeout) << answer->error();
}

TEST_F(ConnectPoolTest, UnparsableUrlFails) {
  auto r = connect("postgresql://[broken");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("invalid PostgreSQL connection URL"), std::string::npos);
}

}  // namespace
}  // namespace nolt_server::pg
