#include "nolt-server/src/ingest/bookkeeping_flush.h"

#include <algorithm>

#include "common/async/deadline.h"
#include "common/core/log.h"
#include "common/core/metrics.h"
#include "nolt-server/src/pg/params.h"
#include "nolt-server/src/registry/run_metrics_registry.h"

namespace nolt_server::ingest {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kBookkeepingFlushTarget = "nolt_server::ingest";

constexpr std::string_view kRunUpdate =
    "UPDATE runs SET\n"
    "version = version + 1,\n"
    "last_main_metric_at = GREATEST(\n"
    "runs.last_main_metric_at,\n"
    "to_timestamp(touched.main_ms / 1000.0)\n"
    "),\n"
    "last_system_metric_at = GREATEST(\n"
    "runs.last_system_metric_at,\n"
    "to_timestamp(touched.sys_ms / 1000.0)\n"
    "),\n"
    "last_ingested_at = GREATEST(\n"
    "runs.last_ingested_at,\n"
    "to_timestamp(touched.ingested_ms / 1000.0)\n"
    ")\n"
    "FROM (\n"
    "SELECT * FROM UNNEST(\n"
    "$1::TEXT[], $2::TEXT[], $3::BIGINT[], $4::BIGINT[], $5::BIGINT[]\n"
    ") AS u(project_id, run_id, main_ms, sys_ms, ingested_ms)\n"
    ") AS touched\n"
    "WHERE runs.project_id = touched.project_id\n"
    "AND runs.run_id = touched.run_id\n"
    "AND runs.deleted_at IS NULL\n"
    "RETURNING runs.project_id, runs.run_id, runs.version,\n"
    "runs.exit_code IS NOT NULL AS needs_project_refresh";

constexpr std::string_view kProjectUpdate =
    "UPDATE projects SET version = version + 1\n"
    "WHERE project_id = ANY($1)\n"
    "RETURNING project_id, version";

using Snapshot = std::vector<std::pair<RunKey, RunTouch>>;

struct RunUpdate {
  std::vector<std::pair<std::string, std::int64_t>> run_versions;
  std::vector<std::pair<std::string, std::int64_t>> project_versions;
};

asio::awaitable<nolt::Result<RunUpdate>> update_runs(pg::Pool& pool, const Snapshot& snapshot) {
  std::vector<std::string> projects, runs;
  std::vector<std::optional<std::int64_t>> main_ms, sys_ms;
  std::vector<std::int64_t> ingested_ms;
  for (const auto& [key, touch] : snapshot) {
    projects.push_back(key.project_id);
    runs.push_back(key.run_id);
    main_ms.push_back(touch.main_ms);
    sys_ms.push_back(touch.sys_ms);
    ingested_ms.push_back(touch.ingested_ms);
  }
  pg::Params params;
  params.add(pg::text_array(projects));
  params.add(pg::text_array(runs));
  params.add(pg::bigint_array(main_ms));
  params.add(pg::bigint_array(sys_ms));
  params.add(pg::bigint_array(ingested_ms));
  auto rows = co_await pool.query(kRunUpdate, params);
  if (!rows) co_return std::unexpected(std::move(rows).error());

  RunUpdate update;
  std::vector<std::string> refresh;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& row = (*rows)[i];
    auto project_id = row.get<std::string>(0);
    auto run_id = row.get<std::string>(1);
    auto version = row.get<std::int64_t>(2);
    auto needs_refresh = row.get<bool>(3);
    if (!project_id || !run_id || !version || !needs_refresh) {
      co_return nolt::fail("reading the run update's answer");
    }
    update.run_versions.emplace_back(std::move(*run_id), *version);
    if (*needs_refresh) refresh.push_back(std::move(*project_id));
  }
  std::sort(refresh.begin(), refresh.end());
  refresh.erase(std::unique(refresh.begin(), refresh.end()), refresh.end());
  if (refresh.empty()) co_return update;

  pg::Params project_params;
  project_params.add(pg::text_array(refresh));
  auto projects_rows = co_await pool.query(kProjectUpdate, project_params);
  if (!projects_rows) co_return std::unexpected(std::move(projects_rows).error());
  for (std::size_t i = 0; i < projects_rows->size(); ++i) {
    auto project_id = (*projects_rows)[i].get<std::string>(0);
    auto version = (*projects_rows)[i].get<std::int64_t>(1);
    if (!project_id || !version) co_return nolt::fail("reading the project update's answer");
    update.project_versions.emplace_back(std::move(*project_id), *version);
  }
  co_return update;
}

// Entries merged again while the write ran (batches moved on) stay for the next flush.
void remove_flushed_bookkeeping(std::map<RunKey, RunTouch>& touches, const Snapshot& snapshot) {
  for (const auto& [key, touch] : snapshot) {
    if (touches.empty()) break;
    auto it = touches.find(key);
    if (it != touches.end() && it->second.batches == touch.batches) touches.erase(it);
  }
}

using Chunk = std::vector<std::pair<MetricIdentity, MetricType>>;

void mark_metrics_registered(PendingBookkeeping& p, const Chunk& chunk) {
  if (p.registered.size() > kRegisteredWipeAbove) p.registered.clear();
  for (const auto& [identity, type] : chunk) {
    auto rank = static_cast<std::uint8_t>(type);
    auto pending = p.metrics.find(identity);
    if (pending != p.metrics.end() && static_cast<std::uint8_t>(pending->second) <= rank) {
      p.metrics.erase(pending);
    }
    auto& code = p.registered[identity];
    code = std::max(code, rank);
  }
}

void move_registering_runs(PendingBookkeeping& p) {
  p.metrics_changed_runs.merge(p.registering_runs);
  p.registering_runs.clear();
}

asio::awaitable<void> register_pending_metrics(IngestBookkeeping& bookkeeping, pg::Pool& pool,
                                               const nolt::Clock& clock) {
  Chunk chunk = bookkeeping.with_pending([](PendingBookkeeping& p) {
    Chunk c;
    for (const auto& [identity, type] : p.metrics) {
      if (c.size() == kRegistrationChunk) break;
      c.emplace_back(identity, type);
    }
    return c;
  });
  if (chunk.empty()) co_return;
  bookkeeping.with_pending([&](PendingBookkeeping& p) {
    move_registering_runs(p);
    for (const auto& [identity, type] : chunk) p.registering_runs.insert(identity.run_id);
  });
  registry::RunMetricEntries entries;
  entries.reserve(chunk.size());
  for (const auto& [identity, type] : chunk) {
    entries.add(identity.project_id, identity.run_id, identity.metric_name,
                std::string(metric_type_name(type)));
  }
  auto changed = co_await nolt::with_deadline(clock, kRegistrationLimit,
                                              registry::register_run_metrics(pool, entries));
  if (changed) {
    bookkeeping.with_pending([&](PendingBookkeeping& p) {
      mark_metrics_registered(p, chunk);
      p.metrics_changed_runs.insert(changed->begin(), changed->end());
      p.registering_runs.clear();
    });
    co_return;
  }
  if (nolt::is_deadline_expiry(changed.error())) {
    NOLT_LOG(warn, kBookkeepingFlushTarget,
             fmt::format("Registry statement exceeded {}s (will retry); outcome unknown",
                         kRegistrationLimit.count()));
  } else {
    NOLT_LOG(warn, kBookkeepingFlushTarget,
             fmt::format("Failed to register run metrics (will retry): {}",
                         changed.error().to_string()));
  }
  bookkeeping.with_pending(move_registering_runs);
}

}  // namespace

asio::awaitable<void> flush_ingest_bookkeeping(IngestBookkeeping& bookkeeping, pg::Pool& pool,
                                               const websocket::VersionSender& versions,
                                               const nolt::Clock& clock) {
  std::optional<Snapshot> snapshot = bookkeeping.with_pending([](PendingBookkeeping& p) {
    if (p.empty()) return std::optional<Snapshot>();
    return std::optional<Snapshot>(Snapshot(p.touches.begin(), p.touches.end()));
  });
  if (!snapshot) co_return;

  if (!snapshot->empty()) {
    if (auto* cache = bookkeeping.series_cache()) {
      std::vector<RunKey> runs;
      runs.reserve(snapshot->size());
      for (const auto& entry : *snapshot) runs.push_back(entry.first);
      cache->note_run_writes(runs);
    }
    auto started = clock.now();
    auto update = co_await update_runs(pool, *snapshot);
    nolt::metrics::registry()
        .histogram("vadr2_bump_flush_duration_seconds")
        .record(std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - started));
    if (!update) {
      NOLT_LOG(warn, kBookkeepingFlushTarget,
               fmt::format("Failed to bump run/project versions (will retry): {}",
                           update.error().to_string()));
      co_return;
    }
    bookkeeping.with_pending([&](PendingBookkeeping& p) {
      remove_flushed_bookkeeping(p.touches, *snapshot);
      for (auto& [run_id, version] : update->run_versions) p.run_versions[run_id] = version;
      for (auto& [project_id, version] : update->project_versions) {
        p.project_versions[project_id] = version;
      }
    });
  }

  co_await register_pending_metrics(bookkeeping, pool, clock);

  websocket::RunVersionChange change;
  bool any = bookkeeping.with_pending([&](PendingBookkeeping& p) {
    for (auto& [id, v] : p.run_versions) change.run_versions.emplace_back(id, v);
    for (auto& [id, v] : p.project_versions) change.project_versions.emplace_back(id, v);
    change.metrics_changed_runs.assign(p.metrics_changed_runs.begin(),
                                       p.metrics_changed_runs.end());
    p.run_versions.clear();
    p.project_versions.clear();
    p.metrics_changed_runs.clear();
    return !change.run_versions.empty() || !change.project_versions.empty() ||
           !change.metrics_changed_runs.empty();
  });
  if (any) websocket::publish_version_change(versions, std::move(change));
}

}  // namespace nolt_server::ingest
