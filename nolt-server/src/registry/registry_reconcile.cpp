#include "nolt-server/src/registry/registry_reconcile.h"

#include <chrono>

#include "common/core/log.h"
#include "common/core/metrics.h"
#include "nolt-server/src/clickhouse/outbox.h"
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
