#include "nolt-server/src/ingest/ingest_bookkeeping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "common/async/clock.h"
#include "common/core/log.h"
#include "nolt-server/src/pg/connection.h"
#include "nolt-server/src/pg/pool.h"

namespace nolt_server {
namespace {

TEST(IngestBookkeeping, SignalsOnceBetweenConcurrentStops) {
  ingest::IngestBookkeeping drain;
  std::atomic<int> winners{0};
  std::vector<std::thread> stops;
  for (int i = 0; i < 8; ++i) stops.emplace_back([&] { winners += drain.begin_drain(); });
  for (auto& t : stops) t.join();
  EXPECT_EQ(winners, 1);
  EXPECT_TRUE(drain.draining());
}

// The drain task on a thread of its own, ending "the process" through a recorded exit.
class DrainTask : public testing::Test {
 protected:
  void start(ingest::DrainSettings settings = {}) {
    settings.exit = [this](int status) {
      exits_.fetch_add(1);
      status_.set_value(status);
    };
    auto started = start_ingest_bookkeeping(io_.get_executor(), std::move(settings));
    ASSERT_TRUE(started) << started.error().to_string();
    bookkeeping_ = *started;
    thread_ = std::thread([this] { io_.run(); });
  }
  int exit_status() {
    auto status = status_.get_future();
    EXPECT_EQ(status.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return status.get();
  }
  // The same while `clock` is moved to the end of every sleep of at most `pause`, and never past
  // a longer one: the task's pauses end at their own instants however slowly it runs.
  int exit_status(nolt::async::ManualClock& clock, std::chrono::milliseconds pause) {
    auto status = status_.get_future();
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (status.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up) {
      auto wake = clock.next_wake();
      if (wake && *wake - clock.now() <= pause) clock.advance(*wake - clock.now());
    }
    EXPECT_EQ(status.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    return status.get();
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::shared_ptr<ingest::IngestBookkeeping> bookkeeping_;
  std::promise<int> status_;
  std::atomic<int> exits_{0};
  std::thread thread_;
  nolt::log::ScopedCapture capture_;
};

TEST_F(DrainTask, ShutdownEndsTheProcessWithStatusZeroAfterItsMessage) {
  start();
  EXPECT_TRUE(bookkeeping_->begin_drain());
  EXPECT_FALSE(bookkeeping_->begin_drain()) << "a second stop changes nothing";
  EXPECT_EQ(exit_status(), 0);
  bool logged = false;
  for (const auto& e : capture_.events()) {
    if (e.message != "shutdown: ingest bookkeeping drain finished, exiting") continue;
    logged = true;
    EXPECT_EQ(e.target, "nolt_server::ingest");
    EXPECT_EQ(e.field("drained"), "true");
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(exits_.load(), 1);
}

TEST_F(DrainTask, SigtermSetsTheFlagAndDrains) {
  start();
  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_EQ(exit_status(), 0);
  EXPECT_TRUE(bookkeeping_->draining());
  EXPECT_EQ(exits_.load(), 1);
}

// PostgreSQL unreachable: the drain repeats its flush until the budget is spent, then reports the
// runs whose versions are lost and ends with status 1 instead of claiming success.
TEST_F(DrainTask, LostRunVersionsEndWithStatusOne) {
  auto connect = pg::parse_connect_options("postgresql://nobody@/none?host=/nonexistent-nolt");
  ASSERT_TRUE(connect) << connect.error().to_string();
  // The drain's budget and pauses on a clock of their own, which moves only across pauses: a
  // loaded machine that runs the task late cannot spend the budget on one flush. Each flush fails
  // by itself (the pool gives up), never cut short by its limit.
  auto clock = std::make_shared<nolt::async::ManualClock>();
  pg::PoolOptions quick_failure;
  quick_failure.acquire_timeout = std::chrono::milliseconds(10);
  ingest::DrainSettings settings{
      .pool = pg::Pool::create(io_.get_executor(), *connect, quick_failure),
      .clock = clock,
      .drain_budget = std::chrono::milliseconds(300),
      .drain_flush_limit = std::chrono::hours(1),
      .drain_pause = std::chrono::milliseconds(20)};
  start(std::move(settings));
  std::vector<clickhouse::MetricRow> rows{
      {.project_id = "p", .run_id = "r", .metric_name = "m", .value = 1.0f},
      {.project_id = "p", .run_id = "r2", .metric_name = "m", .value = 1.0f}};
  record_committed_batch(*bookkeeping_, ingest::summarize_batch(rows), 1);
  EXPECT_TRUE(bookkeeping_->begin_drain());
  EXPECT_EQ(exit_status(*clock, std::chrono::milliseconds(20)), 1);
  int flush_warnings = 0;
  bool finished = false, lost = false;
  for (const auto& e : capture_.events()) {
    if (e.message.starts_with("Failed to bump run/project versions (will retry): ")) ++flush_warnings;
    if (e.message == "shutdown: ingest bookkeeping drain finished, exiting") {
      finished = e.field("drained") == "false";
    }
    if (e.message == "shutdown: ingest bookkeeping left unwritten") {
      lost = e.level == nolt::log::Level::warn && e.field("runs_lost") == "2";
    }
  }
  EXPECT_GE(flush_warnings, 2) << "the drain flushes again after each failure";
  EXPECT_TRUE(finished);
  EXPECT_TRUE(lost);
}

}  // namespace
}  // namespace nolt_server
