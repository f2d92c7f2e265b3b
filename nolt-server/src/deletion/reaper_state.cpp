/*
 * Supplies the helpers that the reaper's worker and purge code share. The metric helpers use the
 * registry and clock held by the given RunReaper, so replacing those two redirects them. The
 * statement helpers turn a list of run keys into two parallel arrays, which lets a single UPDATE
 * cover the whole list.
 */
#include "nolt-server/src/deletion/reaper_state.h"

#include <algorithm>

#include "nolt-server/src/pg/params.h"

namespace nolt_server::deletion {

RunReaperConfig local_reaper_config() {
  return RunReaperConfig{
      .initial_delay = 60s, .interval = 3600s, .batch_size = 100, .enabled = true};
}

double wall_seconds(const nolt::async::Clock& clock) {
  // Dividing as a double keeps the milliseconds: 1500 becomes 1.5.
  return static_cast<double>(std::max<std::int64_t>(0, clock.epoch_ms())) / 1000.0;
}

void record_reaper_failure(const RunReaper& reaper, std::string_view stage) {
  reaper.registry().counter(kReaperFailuresMetric, {{"stage", stage}}).increment();
  reaper.registry().gauge(kReaperLastFailureMetric).set(wall_seconds(reaper.now_clock()));
}

void observe_seconds(const RunReaper& reaper, std::string_view name, std::string_view outcome,
                     Duration elapsed) {
  reaper.registry()
      .histogram(name, {{"outcome", outcome}})
      .record(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
}

// Entry i of both arrays belongs to the same key. UNNEST pairs the arrays by position, so they
// must be filled together and stay equally long.
pg::Params key_arrays(std::span<const RunKey> keys) {
  std::vector<std::string> projects, runs;
  projects.reserve(keys.size());
  runs.reserve(keys.size());
  for (const auto& k : keys) {
    projects.push_back(k.project_id);
    runs.push_back(k.run_id);
  }
  return pg::Params::of(pg::text_array(projects), pg::text_array(runs));
}

asio::awaitable<nolt::Result<void>> record_purge_attempts(pg::Pool& pool, std::vector<RunKey> keys,
                                                          std::int64_t retry_ms) {
  if (keys.empty()) co_return nolt::Result<void>{};
  // The order of the add calls fixes the placeholders: retry_ms becomes $3 and the retention $4.
  auto params = key_arrays(keys).add(retry_ms).add(kRetentionMs);
  // A run not yet claimed matches only if its deletion time plus 604800000 ms, which is 7 days, is
  // no later than retry_ms; a claimed run matches regardless. GREATEST keeps the stamp from
  // falling behind the database clock when retry_ms is already past.
  NOLT_CO_CHECK(
      pool.query("UPDATE runs\n"
                 "SET purge_attempt_at = GREATEST(\n"
                 "    clock_timestamp(),\n"
                 "    to_timestamp($3::DOUBLE PRECISION / 1000.0)\n"
                 ")\n"
                 "FROM UNNEST($1::TEXT[], $2::TEXT[]) AS wanted(project_id, run_id)\n"
                 "WHERE runs.project_id = wanted.project_id\n"
                 "    AND runs.run_id = wanted.run_id\n"
                 "    AND (runs.purging_at IS NOT NULL\n"
                 "        OR (runs.deleted_at IS NOT NULL\n"
                 "            AND runs.deleted_at + ($4::BIGINT * INTERVAL '1 millisecond')\n"
                 "                <= to_timestamp($3::DOUBLE PRECISION / 1000.0)))",
                 params));
  co_return nolt::Result<void>{};
}

}  // namespace nolt_server::deletion
