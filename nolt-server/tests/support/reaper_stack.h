// The reaper on real stores for the reaper tests: the ingest stack's PostgreSQL database
// and ClickHouse stand-in, trashed runs and their points written directly, and a RunReaper with
// a private metrics registry whose phase limits a test may shorten.
#pragma once

#include <string>
#include <vector>

#include "common/async/deadline.h"
#include "nolt-server/src/clickhouse/literal.h"
#include "nolt-server/src/deletion/purge_pass.h"
#include "nolt-server/tests/support/ingest_stack.h"

namespace nolt_server::testing {

using namespace std::chrono_literals;

// A text literal for PostgreSQL with standard strings: only the quote is doubled.
inline std::string pg_literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

class ReaperStack : public IngestStack {
 protected:
  // A run of project `project` trashed `hours_ago` hours ago (the retention is 168 h).
  void trashed_run(const std::string& project, const std::string& run, int hours_ago,
                   int64_t version = 1, bool purging = false,
                   std::optional<int> attempt_hours_ago = {}) {
    pg_.psql(fmt::format("INSERT INTO projects (project_id) VALUES ({}) ON CONFLICT DO NOTHING",
                         pg_literal(project)));
    pg_.psql(fmt::format(
        "INSERT INTO runs (project_id, run_id, run_name, ordinal, version, deleted_at, purging_at,"
        " purge_attempt_at) VALUES ({}, {}, 'n', (SELECT COUNT(*) + 1 FROM runs), {},"
        " now() - interval '{} hours', {}, {})",
        pg_literal(project), pg_literal(run), version, hours_ago,
        purging ? "now() - interval '1 hour'" : "NULL",
        attempt_hours_ago ? fmt::format("now() - interval '{} hours'", *attempt_hours_ago)
                          : std::string("NULL")));
  }
  // `count` points of one run in vadr2.metrics or vadr2.rich_metrics.
  void points(const std::string& table, const std::string& project, const std::string& run,
              int count) {
    std::string sql =
        table == "rich_metrics"
            ? "INSERT INTO vadr2.rich_metrics (project_id, run_id, metric_name, tag, step, cdn_key,"
              " mutation_version) SELECT ?, ?, 'img', '', number, 'k', 1 FROM numbers(?)"
            : "INSERT INTO vadr2.metrics (project_id, run_id, metric_name, tag, step, timestamp_ms,"
              " value) SELECT ?, ?, 'loss', '', number, 1000, 1.0 FROM numbers(?)";
    auto bound = clickhouse::bind(sql, {project, run, int64_t{count}});
    ASSERT_TRUE(bound) << bound.error().to_string();
    auto done = run_on_ch(*bound);
    ASSERT_TRUE(done) << done.error().to_string();
  }
  nolt::Result<std::string> run_on_ch(std::string sql) {
    return run(store_->client.query(std::move(sql)));
  }
  uint64_t points_of(const std::string& table, const std::string& project, const std::string& run) {
    auto sql = clickhouse::bind(
        fmt::format("SELECT count() AS val FROM vadr2.{} WHERE project_id = ? AND run_id = ?",
                    table),
        {project, run});
    return ch_count(*sql);
  }
  int64_t global_version() { return std::stoll(pg_.value("SELECT version FROM global_seq")); }

  std::shared_ptr<const deletion::RunReaper> reaper(std::uint64_t batch_size = 100) {
    return std::make_shared<const deletion::RunReaper>(deletion::RunReaper{
        .config =
            {.initial_delay = 60s, .interval = 3600s, .batch_size = batch_size, .enabled = true},
        .pool = pool_,
        .store = store_,
        .locks = locks_,
        .versions = versions_,
        .tracker = tracker_,
        .clock = reaper_clock_,
        .timings = reaper_timings_,
        .metrics = &registry_});
  }
  nolt::Result<deletion::PurgePassReport> pass(std::uint64_t batch_size = 100) {
    auto r = reaper(batch_size);
    return run(deletion::run_purge_pass(r, r->clock->now() + 1860s));
  }
  // What was published since the receiver subscribed, waiting briefly for each item.
  std::vector<websocket::RunVersionChange> published() {
    auto drain = [](websocket::VersionReceiver& rx)
        -> asio::awaitable<std::vector<websocket::RunVersionChange>> {
      std::vector<websocket::RunVersionChange> items;
      for (;;) {
        auto got = co_await nolt::async::with_deadline(std::chrono::milliseconds(50), rx.recv());
        if (!got || !*got) break;
        items.push_back(std::move(**got));
      }
      co_return items;
    };
    return run(drain(rx_));
  }
  std::uint64_t stage(std::string_view s) {
    return registry_.counter("vadr2_run_reaper_failures_total", {{"stage", s}}).value();
  }

  nolt::metrics::Registry registry_;
  websocket::VersionSender versions_ = websocket::new_ws_push_channel();
  websocket::VersionReceiver rx_ = versions_.subscribe();
  std::shared_ptr<const nolt::async::Clock> reaper_clock_ = nolt::async::system_clock();
  deletion::ReaperTimings reaper_timings_;
};

}  // namespace nolt_server::testing
