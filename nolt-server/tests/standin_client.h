// A stand-in with a client that carries the server's default settings, and synchronous helpers
// for tests that drive the ClickHouse modules step by step.
#pragma once

#include <gtest/gtest.h>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "common/testing/clickhouse_standin.h"
#include "common/testing/run_io.h"
#include "nolt-server/src/clickhouse/fetch.h"
#include "nolt-server/src/clickhouse/literal.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "nolt-server/src/clickhouse/schema.h"
#include "nolt-server/src/clickhouse/store.h"

namespace nolt_server::testing {

// Statements in the stand-in's request log that contain `part`.
inline size_t logged_statements(const nolt::testing::ClickHouseStandin& standin,
                                std::string_view part) {
  auto log = standin.control("GET", "log");
  EXPECT_TRUE(log) << log.error().to_string();
  size_t n = 0;
  for (size_t at = log ? log->find(part) : std::string::npos; at != std::string::npos;
       at = log->find(part, at + 1)) {
    ++n;
  }
  return n;
}

// Starts a stand-in and builds a store with the server's default settings on it; a failure fails
// the calling test (check HasFatalFailure()).
inline void start_standin_store(boost::asio::any_io_executor executor,
                                std::optional<nolt::testing::ClickHouseStandin>& standin,
                                std::shared_ptr<clickhouse::ClickHouseStore>& store) {
  auto started = nolt::testing::ClickHouseStandin::start();
  ASSERT_TRUE(started) << started.error().to_string();
  standin.emplace(std::move(*started));
  auto built =
      clickhouse::build_clickhouse_client(std::move(executor), clickhouse::Transport{},
                                          standin->url(), standin->user(), standin->password());
  ASSERT_TRUE(built) << built.error().to_string();
  store = std::move(*built);
}

// start_standin_store, then the server's tables on the new stand-in, created on `io`.
inline void start_standin_store_with_schema(
    boost::asio::io_context& io, std::optional<nolt::testing::ClickHouseStandin>& standin,
    std::shared_ptr<clickhouse::ClickHouseStore>& store) {
  start_standin_store(io.get_executor(), standin, store);
  if (::testing::Test::HasFatalFailure()) return;
  auto ready = nolt::testing::run_io(io, clickhouse::ensure_clickhouse_schema(store->client));
  ASSERT_TRUE(ready) << ready.error().to_string();
}

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override { start_standin_store(io_.get_executor(), standin_, store_); }

  const clickhouse::Client& client() const { return store_->client; }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    if (io_in_background_) return nolt::testing::wait_on(io_, std::move(task));
    return nolt::testing::run_io(io_, std::move(task));
  }
  // Creates the server's tables (test set-up).
  void create_schema() {
    auto ready = run(clickhouse::ensure_clickhouse_schema(client()));
    ASSERT_TRUE(ready) << ready.error().to_string();
  }
  // Runs statements that must succeed (test set-up).
  void exec(std::string sql) {
    auto done = run(client().query(std::move(sql)));
    ASSERT_TRUE(done) << done.error().to_string();
  }
  // Writes the rows with a chosen inserted_at, so watermark tests need no clock.
  void insert_at(const std::vector<clickhouse::MetricRow>& rows, int64_t inserted_ms) {
    auto nullable = [](const std::optional<std::string>& v) {
      return v ? clickhouse::quote_string(*v) : std::string("NULL");
    };
    std::string values;
    for (const auto& r : rows) {
      values +=
          fmt::format("{}({}, {}, {}, {}, {}, {}, {}, {}, {}, fromUnixTimestamp64Milli({}))",
                      values.empty() ? "" : ", ", clickhouse::quote_string(r.project_id),
                      clickhouse::quote_string(r.run_id), clickhouse::quote_string(r.metric_name),
                      clickhouse::quote_string(r.tag), r.step, r.timestamp_ms,
                      r.value ? fmt::format("{}", *r.value) : "NULL", nullable(r.cdn_key),
                      nullable(r.text_data), inserted_ms);
    }
    exec(
        "INSERT INTO vadr2.metrics (project_id, run_id, metric_name, tag, step, timestamp_ms, "
        "value, cdn_key, text_data, inserted_at) VALUES " +
        values);
  }
  size_t logged(std::string_view part) const { return logged_statements(*standin_, part); }
  template <typename Row>
  std::vector<Row> select(std::string sql) {
    auto got = run(clickhouse::fetch_all<Row>(client(), std::move(sql)));
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? std::move(*got) : std::vector<Row>{};
  }

  boost::asio::io_context io_;
  bool io_in_background_ = false;  // another thread runs io_: run() only waits
  std::optional<nolt::testing::ClickHouseStandin> standin_;
  std::shared_ptr<clickhouse::ClickHouseStore> store_;
};

}  // namespace nolt_server::testing
