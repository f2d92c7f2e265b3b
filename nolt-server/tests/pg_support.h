// Shared by the pg_*_test binaries: a fresh database per test, an io_context to run coroutines
// to completion, and a pool on the test's database.
#pragma once

#include <chrono>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/testing/pg_fixture.h"
#include "common/testing/run_io.h"
#include "nolt-server/src/pg/pool.h"

namespace nolt_server::pg::testing {

namespace asio = boost::asio;

class PgPoolTest : public nolt::testing::PgTest {
 protected:
  // Runs an awaitable on the test's io_context until it completes.
  template <typename T>
  T block_on(asio::awaitable<T> work) {
    return nolt::testing::run_io(io_, std::move(work));
  }

  // The test's pool, created on first use with `options_`.
  Pool& pool() {
    if (!pool_) {
      auto connect = parse_connect_options(url());
      EXPECT_TRUE(connect) << connect.error();
      pool_ = Pool::create(io_.get_executor(), *connect, options_);
    }
    return *pool_;
  }
  std::shared_ptr<Pool> shared_pool() {
    pool();
    return pool_;
  }

  // Yields to the other tasks of the io_context until `done()` holds, for at most `ticks`
  // rounds of 1 ms.
  template <typename Pred>
  static asio::awaitable<bool> until(Pred done, int ticks = 10000) {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < ticks && !done(); ++i) {
      asio::steady_timer tick(executor, std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return done();
  }

  // Makes clock_timestamp() of this test's database read a value the test sets, so lifecycle
  // decisions can be checked at their exact boundaries. Call before the pool connects.
  void freeze_database_clock(int64_t now_ms) {
    run(fmt::format(
        "CREATE TABLE test_clock (now_ms BIGINT NOT NULL);"
        "INSERT INTO test_clock VALUES ({});"
        "CREATE FUNCTION public.clock_timestamp() RETURNS TIMESTAMPTZ LANGUAGE sql STABLE"
        " AS $$ SELECT to_timestamp(now_ms / 1000.0) FROM test_clock $$;"
        "DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET search_path = public, pg_catalog',"
        " current_database()); END $$",
        now_ms));
  }
  void set_database_clock(int64_t now_ms) {
    run(fmt::format("UPDATE test_clock SET now_ms = {}", now_ms));
  }

  // A run row with its trash columns given in milliseconds (or NULL); its project must exist.
  void insert_run_row(const std::string& project_id, const std::string& run_id,
                      std::optional<int64_t> deleted_at_ms = {},
                      std::optional<int64_t> purging_at_ms = {}) {
    auto ts = [](std::optional<int64_t> ms) {
      return ms ? fmt::format("to_timestamp({}::BIGINT / 1000.0)", *ms) : std::string("NULL");
    };
    run(fmt::format(
        "INSERT INTO runs (project_id, run_id, run_name, ordinal, deleted_at, purging_at)"
        " VALUES ('{}', '{}', 'n', (SELECT COUNT(*) + 1 FROM runs), {}, {})",
        project_id, run_id, ts(deleted_at_ms), ts(purging_at_ms)));
  }

  void TearDown() override {
    if (pool_) pool_->close();
    pool_.reset();
    // Lets closed pools stop their reapers, which may sleep on a ManualClock the io_context
    // does not own.
    io_.restart();
    while (io_.poll() > 0) io_.restart();
  }

  asio::io_context io_;
  PoolOptions options_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace nolt_server::pg::testing
