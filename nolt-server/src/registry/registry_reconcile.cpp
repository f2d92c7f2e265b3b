#include "nolt-server/src/registry/registry_reconcile.h"

#include <chrono>
#include <map>

#include "common/core/log.h"
#include "common/core/metrics.h"
#include "nolt-server/src/clickhouse/outbox.h"
#include "nolt-server/src/pg/params.h"
#include "nolt-server/src/pg/run_rows.h"
#include "nolt-server/src/pg/run_touches.h"
#include "nolt-server/src/registry/run_metrics_registry.h"

namespace nolt_server::registry {

using nolt::Result;

namespace {

constexpr std::string_view kReconcileTarget = "nolt_server::registry_reconcile";
constexpr size_t kBatchEntries = 10000;
constexpr size_t kMaxSamples = 10;

struct Reconcile {
  pg::Pool& pool;
  OutboxCopy& copy;
  RunMetricEntries batch{};

  void new_batch() {
    batch = RunMetricEntries{};
    batch.reserve(kBatchEntries);
  }

  // Counts the row and adds it to the batch, or to the skipped rows when PostgreSQL could not
  // store it; an unknown type code is the reconcile's end.
  Result<void> take(clickhouse::RegistryRow row) {
    ++copy.rows;
    std::string_view type = NOLT_TRY(clickhouse::metric_type_name(row.metric_type));
    if (!clickhouse::is_registrable_metric_identity(row)) {
      ++copy.skipped;
      if (copy.samples.size() < kMaxSamples) {
        copy.samples.push_back(clickhouse::describe_metric_identity(row, type));
      }
      return {};
    }
    batch.add(std::move(row.project_id), std::move(row.run_id), std::move(row.metric_name),
              std::string(type));
    return {};
  }

  asio::awaitable<Result<void>> register_batch() {
    auto done = co_await register_run_metrics(pool, batch);
    if (!done) {
      co_return std::unexpected(std::move(done).error().context(
          "registering metric-registry batch {}", copy.batches + 1));
    }
    ++copy.batches;
    new_batch();
    co_return Result<void>{};
  }
};

const std::string kSelectUntrashedRuns = std::string(pg::kRunRowColumns) + R"( FROM runs
JOIN UNNEST($1::TEXT[], $2::TEXT[]) AS wanted(project_id, run_id) USING (project_id, run_id)
WHERE deleted_at IS NULL)";

// A time of the stored points that the run row does not cover yet.
bool later(std::optional<int64_t> points, std::optional<int64_t> recorded) {
  return points && (!recorded || *points > *recorded);
}

// Points acknowledged by a server that ended before its next bookkeeping flush are stored, but
// their runs' versions and times are not. Every run the outbox names whose stored points are
// later than its row gets the write that flush would have made, from the points' own times;
// a run whose row covers its points is left alone, so a second pass changes nothing. The ingest
// time compared is ClickHouse's insert time: where its clock runs ahead of the server's, a run
// whose bookkeeping was written gets one version more, and its row then covers the points.
struct CatchUp {
  pg::Pool& pool;
  uint64_t runs = 0;  // runs written
  std::vector<clickhouse::OutboxRunTimesRow> batch{};

  asio::awaitable<Result<void>> write_batch() {
    std::vector<std::string> project_ids, run_ids;
    for (const auto& points : batch) {
      project_ids.push_back(points.project_id);
      run_ids.push_back(points.run_id);
    }
    NOLT_CO_LET(rows, pool.query(kSelectUntrashedRuns, pg::Params::of(pg::text_array(project_ids),
                                                                      pg::text_array(run_ids))));
    std::map<RunKey, pg::RunRow> recorded;
    for (size_t i = 0; i < rows.size(); ++i) {
      auto row = NOLT_CO_TRY(pg::read_run_row(rows[i]));
      RunKey key{row.project_id, row.run_id};
      recorded.emplace(std::move(key), std::move(row));
    }
    std::vector<pg::TouchedRun> behind;
    for (const auto& points : batch) {
      auto it = recorded.find(RunKey{points.project_id, points.run_id});
      if (it == recorded.end()) continue;
      const pg::RunRow& row = it->second;
      if (later(points.main_ms, row.last_main_metric_at_ms) ||
          later(points.sys_ms, row.last_system_metric_at_ms) ||
          later(points.inserted_ms, row.last_ingested_at_ms)) {
        behind.push_back(
            {points.project_id, points.run_id, points.main_ms, points.sys_ms, points.inserted_ms});
      }
    }
    if (!behind.empty()) {
      NOLT_CO_LET(bumped, pg::bump_touched_runs(pool, behind));
      runs += bumped.run_versions.size();
    }
    batch.clear();  // after the write: `behind` views its strings
    co_return Result<void>{};
  }
};

// In batches of 10000 runs: one read of their rows and one write of those behind.
asio::awaitable<Result<uint64_t>> catch_up_run_bookkeeping(const clickhouse::Client& client,
                                                           pg::Pool& pool) {
  NOLT_CO_LET(cursor, clickhouse::open_outbox_run_times_cursor(client));
  CatchUp c{pool};
  c.batch.reserve(kBatchEntries);
  for (;;) {
    NOLT_CO_LET(next, cursor.next());
    if (!next) break;
    auto& points = *next;
    // PostgreSQL text holds no NUL, so no run row has one.
    if (points.project_id.find('\0') != std::string::npos ||
        points.run_id.find('\0') != std::string::npos) {
      continue;
    }
    c.batch.push_back(std::move(points));
    if (c.batch.size() < kBatchEntries) continue;
    NOLT_CO_CHECK(c.write_batch());
  }
  if (!c.batch.empty()) {
    NOLT_CO_CHECK(c.write_batch());
  }
  co_return c.runs;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

}  // namespace

asio::awaitable<Result<void>> copy_registry_cursor(clickhouse::RegistryCursor& cursor,
                                                   pg::Pool& pool, OutboxCopy& copy) {
  Reconcile r{pool, copy};
  r.new_batch();
  for (;;) {
    auto next = co_await cursor.next();
    if (!next) {
      copy.read_failed = true;
      co_return std::unexpected(
          std::move(next).error().context("streaming ClickHouse metric-registry outbox"));
    }
    if (!*next) break;
    auto taken = r.take(std::move(**next));
    if (!taken) co_return taken;
    if (r.batch.size() < kBatchEntries) continue;
    auto registered = co_await r.register_batch();
    if (!registered) co_return registered;
  }
  if (r.batch.empty()) co_return Result<void>{};
  co_return co_await r.register_batch();
}

asio::awaitable<Result<void>> reconcile_metric_registry_outbox(const clickhouse::Client& client,
                                                               pg::Pool& pool) {
  auto started = std::chrono::steady_clock::now();
  NOLT_LOG(info, kReconcileTarget, "Reconciling metric-registry outbox");
  auto barrier = co_await clickhouse::await_insert_barrier(client);
  if (!barrier) {
    co_return std::unexpected(std::move(barrier).error().context(
        "establishing ClickHouse metric-registry reconciliation barrier"));
  }
  auto opened = co_await clickhouse::open_registry_outbox_cursor(client);
  if (!opened) {
    co_return std::unexpected(
        std::move(opened).error().context("opening ClickHouse metric-registry outbox cursor"));
  }
  OutboxCopy r;
  auto copied = co_await copy_registry_cursor(*opened, pool, r);
  if (!copied) co_return copied;
  auto caught_up = co_await catch_up_run_bookkeeping(client, pool);
  if (!caught_up) {
    co_return std::unexpected(std::move(caught_up).error().context(
        "catching up run bookkeeping with the stored points"));
  }
  if (*caught_up > 0) {
    NOLT_LOG(warn, kReconcileTarget,
             "Caught up run bookkeeping with stored points that outlived it",
             {"runs", *caught_up});
  }
  if (r.skipped > 0) {
    NOLT_LOG(warn, kReconcileTarget,
             "Excluded unregistrable historical metric identities before checkpointing the outbox",
             {"skipped_rows", r.skipped}, {"samples", join(r.samples, "; ")});
  }
  auto cleared = co_await clickhouse::clear_registry_outbox(client);
  if (!cleared) {
    co_return std::unexpected(std::move(cleared).error().context(
        "clearing reconciled ClickHouse metric-registry outbox"));
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto& metrics = nolt::metrics::registry();
  metrics.gauge("vadr2_registry_reconcile_rows").set(static_cast<double>(r.rows));
  metrics.gauge("vadr2_registry_reconcile_skipped_rows").set(static_cast<double>(r.skipped));
  metrics.gauge("vadr2_registry_reconcile_duration_seconds").set(seconds);
  NOLT_LOG(info, kReconcileTarget, "Reconciled metric-registry outbox", {"rows", r.rows},
           {"skipped_rows", r.skipped}, {"batches", r.batches}, {"duration_seconds", seconds});
  co_return Result<void>{};
}

}  // namespace nolt_server::registry
