/*
 * Writes pending bookkeeping out in three steps: touched runs go to PostgreSQL from a snapshot,
 * then one chunk of metrics is registered, then the gathered versions and changed runs are
 * published together. State shared with the recording side is read and changed inside with_pending
 * sections, and the database calls run between them. Touches and metrics leave the pending record
 * only after their own write succeeded. A failed run update ends the flush early, while a failed
 * registration still lets the notice go out.
 */
#include "nolt-server/src/ingest/bookkeeping_flush.h"

#include <algorithm>

#include "common/async/deadline.h"
#include "common/core/log.h"
#include "common/core/metrics.h"
#include "nolt-server/src/pg/run_touches.h"
#include "nolt-server/src/registry/run_metrics_registry.h"

namespace nolt_server::ingest {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kBookkeepingFlushTarget = "nolt_server::ingest";

using Snapshot = std::vector<std::pair<RunKey, RunTouch>>;

asio::awaitable<nolt::Result<pg::TouchedVersions>> update_runs(pg::Pool& pool,
                                                           const Snapshot& snapshot) {
  std::vector<pg::TouchedRun> runs;
  runs.reserve(snapshot.size());
  for (const auto& [key, touch] : snapshot) {
    runs.push_back({key.project_id, key.run_id, touch.main_ms, touch.sys_ms, touch.ingested_ms});
  }
  co_return co_await pg::bump_touched_runs(pool, runs);
}

// Entries merged again while the write ran (batches moved on) stay for the next flush.
void remove_flushed_bookkeeping(std::map<RunKey, RunTouch>& touches, const Snapshot& snapshot) {
  for (const auto& [key, touch] : snapshot) {
    if (touches.empty()) break;
    auto it = touches.find(key);
    // A snapshot taken at batches = 3 erases an entry still at 3. If another batch raised it to 4
    // during the write, the entry stays and is written again with its merged times.
    if (it != touches.end() && it->second.batches == touch.batches) touches.erase(it);
  }
}

using Chunk = std::vector<std::pair<MetricIdentity, MetricType>>;

void mark_metrics_registered(PendingBookkeeping& p, const Chunk& chunk) {
  // Wiping forgets only that these metrics are registered, so those seen again become pending and
  // are registered once more. It runs before the loop so that the chunk just written is
  // remembered.
  if (p.registered.size() > kRegisteredWipeAbove) p.registered.clear();
  for (const auto& [identity, type] : chunk) {
    auto rank = static_cast<std::uint8_t>(type);
    auto pending = p.metrics.find(identity);
    // A batch may have raised the pending type while the statement ran. Such an entry ranks above
    // the type just written and stays pending, so the higher type is registered later.
    if (pending != p.metrics.end() && static_cast<std::uint8_t>(pending->second) <= rank) {
      p.metrics.erase(pending);
    }
    auto& code = p.registered[identity];
    code = std::max(code, rank);
  }
}

void move_registering_runs(PendingBookkeeping& p) {
  // merge leaves behind the runs the target already holds, so the source still has to be cleared.
  p.metrics_changed_runs.merge(p.registering_runs);
  p.registering_runs.clear();
}

// Handles at most one chunk per call: with 25000 metrics pending and no new ones, three successful
// flushes take 10000, 10000 and 5000. The chunk is a copy, so its metrics stay pending until the
// statement has succeeded.
asio::awaitable<void> register_pending_metrics(IngestBookkeeping& bookkeeping, pg::Pool& pool,
                                               const nolt::async::Clock& clock) {
  Chunk chunk = bookkeeping.with_pending([](PendingBookkeeping& p) {
    Chunk c;
    for (const auto& [identity, type] : p.metrics) {
      if (c.size() == kRegistrationChunk) break;
      c.emplace_back(identity, type);
    }
    return c;
  });
  if (chunk.empty()) co_return;
  // The runs are noted before the statement starts, because a flush abandoned during it may still
  // have written rows. Leftovers of such a flush move to metrics_changed_runs first and so reach a
  // later notice.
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
  auto changed = co_await nolt::async::with_deadline(clock, kRegistrationLimit,
                                                     registry::register_run_metrics(pool, entries));
  if (changed) {
    bookkeeping.with_pending([&](PendingBookkeeping& p) {
      mark_metrics_registered(p, chunk);
      // On success only the runs the registry reported as changed are announced, not every run of
      // the chunk.
      p.metrics_changed_runs.insert(changed->begin(), changed->end());
      p.registering_runs.clear();
    });
    co_return;
  }
  if (nolt::async::is_deadline_expiry(changed.error())) {
    NOLT_LOG(warn, kBookkeepingFlushTarget,
             fmt::format("Registry statement exceeded {}s (will retry); outcome unknown",
                         kRegistrationLimit.count()));
  } else {
    NOLT_LOG(warn, kBookkeepingFlushTarget,
             fmt::format("Failed to register run metrics (will retry): {}",
                         changed.error().to_string()));
  }
  // After either failure the rows may or may not be written, so all runs of the chunk count as
  // changed. Their metrics were not removed and are sent again.
  bookkeeping.with_pending(move_registering_runs);
}

}  // namespace

asio::awaitable<void> flush_ingest_bookkeeping(IngestBookkeeping& bookkeeping, pg::Pool& pool,
                                               const websocket::VersionSender& versions,
                                               const nolt::async::Clock& clock) {
  // No value means nothing is pending and the flush ends. An empty snapshot is different: no run
  // was touched, but metrics or an earlier flush's versions may still wait, so the later steps
  // run.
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
      // Leaving here skips registration and the notice too. Whatever they would have handled stays
      // in the pending record.
      co_return;
    }
    bookkeeping.with_pending([&](PendingBookkeeping& p) {
      remove_flushed_bookkeeping(p.touches, *snapshot);
      // Versions go into the pending record rather than a local, so a flush abandoned during the
      // registration below leaves them for the next notice. A newer version of the same run
      // replaces the older one.
      for (auto& [run_id, version] : update->run_versions) p.run_versions[run_id] = version;
      for (auto& [project_id, version] : update->project_versions) {
        p.project_versions[project_id] = version;
      }
    });
  }

  co_await register_pending_metrics(bookkeeping, pool, clock);

  websocket::RunVersionChange change;
  // Copying and clearing share one locked section, so nothing added in between is lost. No await
  // lies between the clearing and the publishing, so the flush cannot be abandoned with the notice
  // taken but unsent.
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
