/*
 * Ends an imported run once its metric identities have been copied from ClickHouse to PostgreSQL.
 * finalize_import_run turns away bad requests before it locks anything, then keeps the exclusive
 * lock through the state check, the copy, the cache invalidation and the finish. The first failure
 * ends the call, so a run is not finished when registration failed, and no version is published
 * unless the finish succeeded.
 */
#include "nolt-server/src/query/finalize_import.h"

#include <fmt/ranges.h>

#include "common/core/log.h"
#include "nolt-server/src/bulk_import/import_config.h"
#include "nolt-server/src/clickhouse/outbox.h"
#include "nolt-server/src/pg/run_finish.h"
#include "nolt-server/src/query/run_writes.h"
#include "nolt-server/src/registry/registry_reconcile.h"
#include "nolt-server/src/validation.h"

namespace nolt_server::query {

using nolt::Status;
using nolt::StatusCode;
using nolt::StatusResult;

namespace {

constexpr std::string_view kFinalizeImportTarget = "nolt_server::query";

// Separates the two sides of the copy: a failed read of the source is reported as UNAVAILABLE, and
// any other failure as INTERNAL.
Status registration_failure(const nolt::Error& error, bool read_failed) {
  if (read_failed) {
    return Status::format(StatusCode::unavailable, "metric registry read failed: {}",
                          error.to_string());
  }
  return Status::format(StatusCode::internal, "metric registration failed: {}", error.to_string());
}

// The outbox of one run into run_metrics; the caller holds the run's exclusive lock.
boost::asio::awaitable<StatusResult<void>> register_outbox(const QueryStores& stores,
                                                           pg::Pool& pool, const RunKey& key) {
  auto opened = co_await clickhouse::open_run_registry_outbox_cursor(stores.store->client,
                                                                     key.project_id, key.run_id);
  if (!opened) {
    co_return std::unexpected(registration_failure(
        opened.error().context("streaming ClickHouse metric-registry outbox"), true));
  }
  // Filled in during the copy and read even when the copy returns an error, since read_failed says
  // which side broke.
  registry::OutboxCopy copy;
  auto copied = co_await registry::copy_registry_cursor(*opened, pool, copy);
  if (!copied) co_return std::unexpected(registration_failure(copied.error(), copy.read_failed));
  // Rows that cannot be registered do not fail the import. They are counted and logged with
  // samples, and the run is still finished.
  if (copy.skipped > 0) {
    NOLT_LOG(warn, kFinalizeImportTarget,
             "FinalizeImportRun excluded unregistrable metric identities",
             {"skipped_rows", copy.skipped},
             {"samples", fmt::format("{}", fmt::join(copy.samples, "; "))});
  }
  co_return StatusResult<void>{};
}

}  // namespace

boost::asio::awaitable<StatusResult<nolt::Empty>> finalize_import_run(
    const QueryStores& stores, nolt::FinalizeImportRunRequest request) {
  if (!stores.import_enabled) {
    co_return std::unexpected(
        Status(StatusCode::failed_precondition, std::string(bulk_import::kImportDisabled)));
  }
  if (request.project_id().empty() || request.run_id().empty()) {
    co_return std::unexpected(
        Status(StatusCode::invalid_argument, "project_id and run_id are required"));
  }
  NOLT_CO_TRY(validate_epoch_ms("terminated_at_ms", request.terminated_at_ms()));
  auto pool = NOLT_CO_TRY(request_pool(stores));

  const RunKey key{request.project_id(), request.run_id()};
  // The lock and the state check both take a list, so the single key is wrapped in one.
  const std::vector<RunKey> keys(1, key);
  // Not mentioned again, but its lifetime is the lock: it is held until the coroutine returns,
  // which covers the finish and the publishing.
  auto guards = co_await stores.locks->lock_runs_exclusive(keys);
  NOLT_CO_CHECK(require_active(*pool, keys));
  NOLT_CO_CHECK(register_outbox(stores, *pool, key));
  // Either cache may be absent. Both drop the run after its metrics are registered and before it
  // is finished, so they have let go of it even if the finish then fails.
  if (const auto& series = stores.store->series_cache) series->invalidate_series_runs(key);
  if (const auto& texts = stores.store->text_index_cache) texts->invalidate_text_index_runs(key);

  auto finished = co_await pg::finish_run(*pool, key, request.exit_code(), stores.clock->epoch_ms(),
                                          request.terminated_at_ms());
  if (!finished) {
    co_return std::unexpected(Status::format(StatusCode::internal, "FinalizeImportRun failed: {}",
                                             finished.error().to_string()));
  }
  // A finish that worked but found no row comes back as an empty optional, which is different from
  // the error handled above.
  if (!*finished) co_return std::unexpected(Status(StatusCode::not_found, "run was not found"));
  // Built from the versions that the finish returned, so it can only be published after it.
  websocket::RunVersionChange change;
  change.run_versions.emplace_back(key.run_id, static_cast<uint64_t>((*finished)->run_version));
  change.project_versions.emplace_back(key.project_id,
                                       static_cast<uint64_t>((*finished)->project_version));
  change.metrics_changed_runs.push_back(key.run_id);
  websocket::publish_version_change(stores.versions, std::move(change));
  co_return nolt::Empty{};
}

}  // namespace nolt_server::query
