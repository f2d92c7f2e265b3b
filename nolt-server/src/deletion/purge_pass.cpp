/*
 * Runs one purge pass as a series of batches until a batch comes back short or halted. Each batch
 * loads candidates from PostgreSQL, takes their run locks, marks them as purging, drops the locks,
 * fences ClickHouse against unfinished inserts and hands the runs to purge_project_batch. The
 * order matters: the mark is committed under the run lock, and the fence comes before the deletion
 * so that a late insert cannot bring rows back. One database clock reading is shared by all
 * batches of the pass.
 */
#include "nolt-server/src/deletion/purge_pass.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/post.hpp>

#include "common/core/log.h"
#include "nolt-server/src/clickhouse/outbox.h"
#include "nolt-server/src/deletion/phase_deadline.h"
#include "nolt-server/src/pg/params.h"
#include "nolt-server/src/pg/version_statements.h"

namespace nolt_server::deletion {

namespace {

// The version is the last one announced for the run: its current version, capped, plus 1.
struct TerminalRow {
  RunKey key;
  std::int64_t terminal_version = 0;
};

// terminal covers the held runs that carry the purging mark, whether this claim set it or an
// earlier pass did.
struct Claim {
  std::vector<TerminalRow> terminal;
  std::optional<std::int64_t> global_version;  // only when the claim marked a run
};

// Expects the project id in column 0 and the run id in column 1; the first column that fails to
// decode ends the conversion with its error.
nolt::Result<std::vector<RunKey>> key_rows(const pg::Rows& rows) {
  std::vector<RunKey> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto row = rows[i];
    keys.push_back(RunKey{NOLT_TRY(row.get<std::string>(0)), NOLT_TRY(row.get<std::string>(1))});
  }
  return keys;
}

// The time is taken from PostgreSQL in milliseconds, so candidate selection compares stored
// timestamps with the database's clock and not with this process's. The value sits in column 1,
// after the version.
asio::awaitable<nolt::Result<std::int64_t>> read_pass_clock(pg::Pool& pool) {
  NOLT_CO_LET(rows, pool.query("SELECT version,\n"
                               "(EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT\n"
                               "FROM global_seq WHERE id = 1"));
  auto row = NOLT_CO_TRY(rows.one());
  co_return row.get<std::int64_t>(1);
}

// Merges two queues: runs tried before, ordered by their last attempt, and untried runs, ordered
// by the moment their retention ended. Each branch has its own limit because the oldest entries
// overall must be among the oldest of each branch; with a batch size of 2, up to four rows are
// merged and two remain. The strict comparison on purge_attempt_at leaves out a run whose attempt
// carries this pass's own clock, so a later batch of the same pass does not select it again.
asio::awaitable<nolt::Result<std::vector<RunKey>>> load_candidates(pg::Pool& pool,
                                                                   std::uint64_t batch_size,
                                                                   std::int64_t pass_clock_ms) {
  NOLT_CO_LET(rows, pool.query("WITH ready AS (\n"
                               "(\n"
                               "SELECT project_id, run_id, purge_attempt_at AS queue_at\n"
                               "FROM runs\n"
                               "WHERE deleted_at IS NOT NULL\n"
                               "AND purge_attempt_at IS NOT NULL\n"
                               "AND purge_attempt_at\n"
                               "< to_timestamp($2::DOUBLE PRECISION / 1000.0)\n"
                               "ORDER BY purge_attempt_at, project_id, run_id\n"
                               "LIMIT $1\n"
                               ")\n"
                               "UNION ALL\n"
                               "(\n"
                               "SELECT project_id, run_id,\n"
                               "deleted_at + ($3::BIGINT * INTERVAL '1 millisecond') AS queue_at\n"
                               "FROM runs\n"
                               "WHERE deleted_at IS NOT NULL\n"
                               "AND purge_attempt_at IS NULL\n"
                               "AND deleted_at\n"
                               "<= to_timestamp($2::DOUBLE PRECISION / 1000.0)\n"
                               "- ($3::BIGINT * INTERVAL '1 millisecond')\n"
                               "ORDER BY deleted_at, project_id, run_id\n"
                               "LIMIT $1\n"
                               ")\n"
                               ")\n"
                               "SELECT project_id, run_id\n"
                               "FROM ready\n"
                               "ORDER BY queue_at, project_id, run_id\n"
                               "LIMIT $1",
                               pg::Params::of(static_cast<std::int64_t>(batch_size), pass_clock_ms,
                                              kRetentionMs)));
  co_return key_rows(rows);
}

// Marks and reads back the runs in one transaction. Deletion and retention are tested again
// because the candidates were loaded before their locks were held and may have changed since. Runs
// marked by an earlier pass are not updated, but the following SELECT still returns them, which is
// how unfinished work is resumed.
asio::awaitable<nolt::Result<Claim>> claim_runs(pg::Pool& pool, std::vector<RunKey> held) {
  NOLT_CO_LET(tx, pool.begin());
  NOLT_CO_LET(claimed,
              tx.query("UPDATE runs SET purging_at = clock_timestamp()\n"
                       "FROM UNNEST($1::TEXT[], $2::TEXT[]) AS wanted(project_id, run_id)\n"
                       "WHERE runs.project_id = wanted.project_id\n"
                       "AND runs.run_id = wanted.run_id\n"
                       "AND runs.purging_at IS NULL\n"
                       "AND runs.deleted_at IS NOT NULL\n"
                       "AND runs.deleted_at + ($3::BIGINT * INTERVAL '1 millisecond') <= NOW()\n"
                       "RETURNING runs.project_id, runs.run_id",
                       key_arrays(held).add(kRetentionMs)));
  // Has to follow the UPDATE: within the transaction it sees the marks just set as well as the
  // older ones. A held run missing from this result was not claimable.
  NOLT_CO_LET(terminal,
              tx.query("SELECT runs.project_id, runs.run_id,\n"
                       "LEAST(runs.version, $3) + 1 AS terminal_version\n"
                       "FROM runs\n"
                       "JOIN UNNEST($1::TEXT[], $2::TEXT[]) AS wanted(project_id, run_id)\n"
                       "ON runs.project_id = wanted.project_id AND runs.run_id = wanted.run_id\n"
                       "WHERE runs.purging_at IS NOT NULL",
                       key_arrays(held).add(kTerminalVersionCap)));
  Claim claim;
  for (std::size_t i = 0; i < terminal.size(); ++i) {
    auto row = terminal[i];
    auto project = row.get<std::string>(0);
    auto run = row.get<std::string>(1);
    auto version = row.get<std::int64_t>(2);
    if (!project || !run || !version) {
      co_return std::unexpected(!project ? project.error() : !run ? run.error() : version.error());
    }
    claim.terminal.push_back({RunKey{std::move(*project), std::move(*run)}, *version});
  }
  // Only newly marked runs advance the global version. With five held runs, three newly marked and
  // two left from before, terminal has five rows and the version is bumped once; if all five were
  // marked earlier, there is no bump.
  if (!claimed.empty()) {
    NOLT_CO_LET(bumped, tx.query(pg::kBumpGlobal));
    auto row = NOLT_CO_TRY(bumped.one());
    auto v = NOLT_CO_TRY(row.get<std::int64_t>(0));
    claim.global_version = v;
  }
  NOLT_CO_CHECK(tx.commit());
  co_return claim;
}

// Exclusive ownership of one run's lock, to be bounded by the caller.
asio::awaitable<nolt::async::ExclusiveGuard> lock_one_exclusive(lifecycle::LifecycleLocks& locks,
                                                                RunKey key) {
  // One key is resolved at a time, so the deadline set by the caller covers a single run and a
  // busy one cannot hold up the whole list.
  std::vector<RunKey> keys;
  keys.push_back(std::move(key));
  auto handles = co_await locks.resolve_run_locks(std::move(keys));
  // The handle is copied into the coroutine frame and so stays alive while the exclusive lock is
  // awaited.
  lifecycle::RunLockHandle lock = handles.front().second;
  co_return co_await lock->lock_exclusive();
}

// The lock lasts as long as this object, so the vector of these decides when the runs are
// released.
struct Held {
  RunKey key;
  nolt::async::ExclusiveGuard guard;
};

// The gate walk in RunKey order: held runs, busy runs into `skipped`, the tail past the budget
// deferred without a record.
asio::awaitable<std::vector<Held>> gate_runs(const RunReaper& reaper,
                                             std::vector<RunKey> candidates,
                                             std::vector<RunKey>& skipped) {
  const nolt::async::Clock& clock = reaper.now_clock();
  // Several locks are held at once, so they are taken in a fixed order; two walks using the same
  // order cannot end up waiting for each other in a circle. The queue order is lost here and
  // restored later from position.
  std::sort(candidates.begin(), candidates.end());
  const auto phase_deadline = clock.now() + reaper.timings.gate_budget;
  std::vector<Held> held;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto now = clock.now();
    Duration remaining = now >= phase_deadline ? Duration::zero() : phase_deadline - now;
    std::size_t left = candidates.size() - i;
    // Also keeps a zero limit from reaching the lock attempt. The untouched tail goes into neither
    // held nor skipped, so no attempt is recorded and those runs keep their place in the queue.
    if (remaining == Duration::zero()) {
      record_reaper_failure(reaper, "run_gate_budget");
      NOLT_LOG(warn, kTarget,
               "run purge gate phase exhausted its total budget; deferring the untouched tail",
               {"deferred", left});
      break;
    }
    // Recomputed for each run, so time that quickly acquired locks did not use is spread over the
    // runs still to come.
    Duration limit = gate_limit(remaining, left, reaper.timings.run_gate_max);
    auto started = clock.now();
    // The key is passed by value, so candidates[i] is still intact for the log and for the move
    // below.
    auto guard = co_await with_phase_deadline(clock, limit, "acquiring a run purge gate",
                                              lock_one_exclusive(*reaper.locks, candidates[i]));
    observe_seconds(reaper, "vadr2_run_reaper_gate_wait_duration_seconds",
                    guard ? "success" : "timeout", clock.now() - started);
    // A failed lock attempt does not end the walk. The run goes into skipped, and the later
    // attempt record moves it back in the queue.
    if (guard) {
      held.push_back(Held{std::move(candidates[i]), std::move(*guard)});
      continue;
    }
    record_reaper_failure(reaper, "run_gate");
    NOLT_LOG(warn, kTarget, "skipping busy expired run until a later purge pass",
             {"project_id", candidates[i].project_id}, {"run_id", candidates[i].run_id},
             {"error", guard.error().to_string()});
    skipped.push_back(std::move(candidates[i]));
  }
  co_return held;
}

// Called after the claim has committed, so no version is announced that could still be rolled
// back. If all runs were marked earlier, global_version is absent and the message carries just the
// run versions.
void publish_terminal_versions(const RunReaper& reaper, const Claim& claim) {
  if (claim.terminal.empty()) return;
  websocket::RunVersionChange change;
  if (claim.global_version)
    change.global_version = static_cast<std::uint64_t>(*claim.global_version);
  for (const auto& t : claim.terminal) {
    change.run_versions.emplace_back(t.key.run_id, static_cast<std::uint64_t>(t.terminal_version));
  }
  websocket::publish_version_change(reaper.versions, std::move(change));
}

// The ClickHouse fence: the exclusive submission gate, held only while the async-insert queue is
// flushed and no insert into a point table is found running.
asio::awaitable<nolt::Result<void>> fence_clickhouse(const RunReaper& reaper) {
  // The gate is taken before the flush, since a submission arriving between the flush and the
  // check would escape it. An insert still queued at deletion time could otherwise add rows for a
  // run whose PostgreSQL row is about to be removed.
  const nolt::async::Clock& clock = reaper.now_clock();
  auto gate_started = clock.now();
  auto gate = co_await with_phase_deadline(clock, reaper.timings.submission_gate,
                                           "acquiring ClickHouse submission barrier",
                                           reaper.locks->enter_submission_gate_exclusive());
  observe_seconds(reaper, "vadr2_run_reaper_submission_gate_wait_duration_seconds",
                  gate ? "success" : "timeout", clock.now() - gate_started);
  if (!gate) {
    record_reaper_failure(reaper, "submission_gate");
    co_return std::unexpected(std::move(gate).error());
  }
  auto barrier_started = clock.now();
  // The result is kept rather than returned at once, so the duration is observed and the gate
  // released on success and failure alike.
  auto barrier = co_await with_phase_deadline(
      clock, reaper.timings.barrier, "flushing and verifying ClickHouse async inserts",
      clickhouse::await_insert_barrier(reaper.store->client));
  observe_seconds(reaper, "vadr2_run_reaper_barrier_duration_seconds",
                  barrier ? "success" : "error", clock.now() - barrier_started);
  { auto released = std::move(*gate); }
  // The gate has been given up by now, so the long deletion that follows does not keep it closed.
  if (!barrier) {
    record_reaper_failure(reaper, "ch_barrier");
    co_return barrier;
  }
  co_return nolt::Result<void>{};
}

}  // namespace

// halted is sticky: one halted batch marks the whole sum.
PurgePassReport& PurgePassReport::operator+=(const PurgePassReport& b) {
  candidates += b.candidates;
  claimed += b.claimed;
  cache_entries_purged += b.cache_entries_purged;
  finalized += b.finalized;
  halted = halted || b.halted;
  return *this;
}

// Splits the remaining budget evenly over the runs left and caps the share. With 10 s for 5 runs
// the share is 2 s, or 1 s if max is 1 s. left must not be zero; gate_runs counts the current run
// in it, so it is at least 1.
Duration gate_limit(Duration remaining, std::size_t left, Duration max) {
  return std::min<Duration>(remaining / static_cast<std::int64_t>(left), max);
}

// Groups appear in the order their projects are first seen, and runs keep their order inside a
// group: A1, B1, A2 becomes {A1, A2}, {B1}. The groups hold copies of the keys.
ProjectGroups group_runs_by_project(std::span<const RunKey> keys) {
  ProjectGroups groups;
  // The map's views point into keys, which is not changed while the map exists.
  std::unordered_map<std::string_view, std::size_t> index;
  for (const auto& k : keys) {
    // groups.size() is the index the new group will get, so a fresh entry must be followed by
    // emplace_back before it is used.
    auto [it, fresh] = index.try_emplace(k.project_id, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(k);
  }
  return groups;
}

asio::awaitable<nolt::Result<PurgePassReport>> purge_expired_runs(
    const RunReaper& reaper, nolt::async::Clock::time_point pass_deadline,
    std::int64_t pass_clock_ms) {
  const nolt::async::Clock& clock = reaper.now_clock();
  const ReaperTimings& t = reaper.timings;
  PurgePassReport report;

  NOLT_CO_LET(loaded, with_phase_deadline(
                          clock, t.candidates, "loading purge candidates",
                          load_candidates(*reaper.pool, reaper.config.batch_size, pass_clock_ms)));
  std::vector<RunKey> candidates = std::move(loaded);
  reaper.registry().counter("vadr2_run_reaper_candidates_total").increment(candidates.size());
  report.candidates = candidates.size();
  if (candidates.empty()) co_return report;

  // Remembers the queue position of each candidate, oldest first, because the lock walk works on a
  // copy sorted by key.
  std::unordered_map<RunKey, std::size_t, RunKeyHash> position;
  for (std::size_t i = 0; i < candidates.size(); ++i) position.emplace(candidates[i], i);

  std::vector<RunKey> skipped;
  std::vector<Held> held = co_await gate_runs(reaper, candidates, skipped);

  std::vector<RunKey> purging;
  if (!held.empty()) {
    // Keys are copied so that held keeps its own, which are needed below to find the runs that
    // were not claimed.
    std::vector<RunKey> held_keys;
    held_keys.reserve(held.size());
    for (const auto& h : held) held_keys.push_back(h.key);
    // On failure the function returns here and the destruction of held releases the run locks.
    NOLT_CO_LET(claim, with_phase_deadline(clock, t.claim, "claiming expired runs",
                                           claim_runs(*reaper.pool, std::move(held_keys))));
    // Published while the run locks are still held, and before the loop below moves the keys out
    // of claim.terminal.
    publish_terminal_versions(reaper, claim);
    for (auto& row : claim.terminal) purging.push_back(std::move(row.key));
    auto rank = [&](const RunKey& k) {
      auto it = position.find(k);
      return it == position.end() ? std::numeric_limits<std::size_t>::max() : it->second;
    };
    // Back to queue order, so the project with the longest waiting run is purged first if time
    // runs out partway.
    std::stable_sort(purging.begin(), purging.end(),
                     [&](const RunKey& a, const RunKey& b) { return rank(a) < rank(b); });
  }
  report.claimed = purging.size();
  reaper.registry().counter("vadr2_run_reaper_claimed_total").increment(purging.size());

  std::unordered_set<RunKey, RunKeyHash> purging_set(purging.begin(), purging.end());
  // A run that was locked but not claimed, for instance because it is no longer deleted, is
  // treated like a busy one and gets an attempt record.
  for (auto& h : held) {
    if (!purging_set.contains(h.key)) skipped.push_back(h.key);
  }
  // Must come after the loop above, which still reads the keys. The committed purging_at mark
  // carries the claim from here on, so the slow ClickHouse work runs without run locks.
  held.clear();  // every run lock of the gate walk goes here, claimed runs included

  // Done before the early return below, so a batch in which every run was busy still moves those
  // runs back in the queue.
  NOLT_CO_CHECK(
      with_phase_deadline(clock, t.record_attempts, "recording skipped purge attempts",
                          record_purge_attempts(*reaper.pool, std::move(skipped), pass_clock_ms)));
  if (purging.empty()) co_return report;

  // If the fence fails, nothing has been deleted yet and the runs stay marked; a later claim finds
  // them through the mark.
  NOLT_CO_CHECK(fence_clickhouse(reaper));

  // Halting arrives as a value and is merged into the report, whereas an error from this call
  // replaces the report.
  NOLT_CO_LET(totals, purge_project_batch(group_runs_by_project(purging), reaper, pass_clock_ms,
                                          pass_deadline));
  report.cache_entries_purged += totals.cache_entries_purged;
  report.finalized += totals.finalized;
  report.halted = report.halted || totals.halted;
  co_return report;
}

// The shared pointer is held by value, so the reaper's state outlives the suspensions of the whole
// pass.
asio::awaitable<nolt::Result<PurgePassReport>> run_purge_pass(
    std::shared_ptr<const RunReaper> reaper, nolt::async::Clock::time_point pass_deadline) {
  if (!reaper->config.enabled) co_return PurgePassReport{};
  // Read once and reused for each batch. A fresh reading per batch would move the cut-off forward
  // and could let runs tried in this pass become candidates again.
  NOLT_CO_LET(clock_ms, with_phase_deadline(reaper->now_clock(), reaper->timings.pass_clock,
                                            "starting an expired-run purge pass",
                                            read_pass_clock(*reaper->pool)));
  PurgePassReport report;
  for (;;) {
    NOLT_CO_LET(batch, purge_expired_runs(*reaper, pass_deadline, clock_ms));
    report += batch;
    // A batch smaller than batch_size means the queue had no more ready runs: with a size of 100,
    // a batch of 100 leads to another round and one of 40 ends the pass.
    if (batch.halted || batch.candidates < reaper->config.batch_size) co_return report;
    // Goes back through the executor between full batches, so other queued work gets a turn during
    // a long pass.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

}  // namespace nolt_server::deletion
