/*
 * Removes claimed runs one project group at a time: ClickHouse rows first, then cache entries,
 * then the PostgreSQL rows. purge_project_batch drives the sequence and passes each group through
 * delete_runs_from_clickhouse and finalize_purged_runs under separate deadlines. PostgreSQL comes
 * last because the run row with purging_at set is the durable claim; as long as it exists, an
 * interrupted group can be repeated. Running short of time or a ClickHouse failure ends the call
 * with its totals and halted set, while a finalization failure is returned as an error.
 */
#include "nolt-server/src/deletion/project_purge.h"

#include <limits>

#include "common/core/log.h"
#include "nolt-server/src/clickhouse/fetch.h"
#include "nolt-server/src/clickhouse/literal.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "nolt-server/src/deletion/phase_deadline.h"
#include "nolt-server/src/pg/params.h"
#include "nolt-server/src/pg/version_statements.h"

namespace nolt_server::deletion {

namespace {

using clickhouse::SingleU64;
using clickhouse::Value;

// The position in this array is also the index into counts in delete_runs_from_clickhouse, so both
// loops there must keep the same order.
constexpr std::string_view kPointTables[] = {"vadr2.metrics", "vadr2.rich_metrics"};
constexpr std::uint64_t kHeadroomSlack = 10737418240;

struct DiskHeadroomRow {
  std::uint64_t largest_part_bytes = 0;
  std::uint64_t unreserved_bytes = 0;
  // RowBinary values carry no column names, so the reads must follow the SELECT order in
  // check_disk_headroom: largest part first, unreserved space second.
  static nolt::Result<DiskHeadroomRow> decode(clickhouse::RowBinaryReader& r) {
    DiskHeadroomRow row;
    row.largest_part_bytes = NOLT_TRY(r.uint64());
    row.unreserved_bytes = NOLT_TRY(r.uint64());
    return row;
  }
};

// Compares against max - b before adding, because the unsigned sum itself would wrap to a small
// number and make a huge requirement look tiny.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Gives zero once the deadline is reached, so callers never see a negative remainder.
Duration time_left(const nolt::async::Clock& clock, nolt::async::Clock::time_point deadline) {
  auto now = clock.now();
  return now >= deadline ? Duration::zero() : deadline - now;
}

std::uint64_t runs_in(std::span<const std::vector<RunKey>> groups) {
  std::uint64_t n = 0;
  for (const auto& g : groups) n += g.size();
  return n;
}

asio::awaitable<nolt::Result<std::uint64_t>> count_rows(const clickhouse::Client& client,
                                                        std::string_view table,
                                                        const std::string& placeholders,
                                                        const std::string& project_id,
                                                        const std::vector<std::string>& run_ids) {
  co_return co_await clickhouse::count_run_rows(client, table, placeholders, project_id, run_ids);
}

// Counts unfinished mutations on both point tables whichever project they belong to, so one
// pending mutation elsewhere also blocks this group. The refusal is an ordinary error; the claim
// stays in PostgreSQL and the group can be tried again.
asio::awaitable<nolt::Result<void>> check_mutation_backlog(const clickhouse::Client& client) {
  NOLT_CO_LET(pending, clickhouse::fetch_one<SingleU64>(
                           client,
                           "SELECT count() AS val FROM system.mutations\n"
                           "WHERE database = 'vadr2'\n"
                           "AND table IN ('metrics', 'rich_metrics') AND NOT is_done"));
  if (pending.val != 0) {
    co_return nolt::fail(
        "ClickHouse has {} unfinished metrics mutations; refusing to queue another deletion",
        pending.val);
  }
  co_return nolt::Result<void>{};
}

// Compares the largest active part of the project's partition with the smallest unreserved space
// among the disks holding such parts, so the fullest disk decides. A mutation rewrites parts,
// which needs room beside the old ones. When no part matches, both values become 0, which is below
// the fixed slack, and the check refuses.
asio::awaitable<nolt::Result<void>> check_disk_headroom(const clickhouse::Client& client,
                                                        const std::string& project_id) {
  auto sql = NOLT_CO_TRY(
      clickhouse::bind("SELECT\n"
                       "coalesce(max(p.bytes_on_disk), 0) AS largest_part_bytes,\n"
                       "coalesce(min(d.unreserved_space), 0) AS unreserved_bytes\n"
                       "FROM system.parts AS p\n"
                       "INNER JOIN system.disks AS d ON d.name = p.disk_name\n"
                       "WHERE p.database = 'vadr2' AND p.table IN ('metrics', 'rich_metrics')\n"
                       "AND p.active AND p.partition = ?",
                       {Value(project_id)}));
  NOLT_CO_LET(row, clickhouse::fetch_one<DiskHeadroomRow>(client, std::move(sql)));
  std::uint64_t required = required_headroom(row.largest_part_bytes);
  if (row.unreserved_bytes < required) {
    co_return nolt::fail(
        "insufficient ClickHouse deletion headroom for project {}: unreserved={} bytes, "
        "require={} bytes for a {}-byte largest active part",
        project_id, row.unreserved_bytes, required, row.largest_part_bytes);
  }
  co_return nolt::Result<void>{};
}

asio::awaitable<nolt::Result<void>> delete_table_rows(const clickhouse::Client& client,
                                                      std::string_view table,
                                                      const std::string& placeholders,
                                                      const std::string& project_id,
                                                      const std::vector<std::string>& run_ids) {
  // Values are bound by position: the project id fills the first question mark and the run ids
  // fill the IN list, so placeholders must have been built for exactly run_ids.size() entries.
  std::vector<Value> values;
  values.reserve(run_ids.size() + 1);
  values.emplace_back(project_id);
  for (const auto& id : run_ids) values.emplace_back(id);
  // mutations_sync = 2 makes the statement wait until the mutation has finished on all replicas.
  // The recount in delete_runs_from_clickhouse depends on that; with an asynchronous mutation it
  // would still see the old rows.
  auto sql = NOLT_CO_TRY(clickhouse::bind(fmt::format("ALTER TABLE {} DELETE\n"
                                                      "WHERE project_id = ? AND run_id IN ({})\n"
                                                      "SETTINGS mutations_sync = 2",
                                                      table, placeholders),
                                          values));
  NOLT_CO_CHECK(client.query(std::move(sql)));
  co_return nolt::Result<void>{};
}

// Sends the new global version without any run versions; the terminal versions of the runs were
// already published by the claim step of the pass.
void publish_global(const RunReaper& reaper, std::int64_t version) {
  websocket::RunVersionChange change;
  change.global_version = static_cast<std::uint64_t>(version);
  websocket::publish_version_change(reaper.versions, std::move(change));
}

}  // namespace

// For a largest part of 5 GiB this gives 5 + 5 + 10 = 20 GiB. Both additions saturate, so an
// extreme part size yields the maximum value and not a small wrapped one.
std::uint64_t required_headroom(std::uint64_t largest_part_bytes) {
  return saturating_add(saturating_add(largest_part_bytes, largest_part_bytes), kHeadroomSlack);
}

// Counts, checks, deletes and counts again. The first count makes the call repeatable: a group
// whose rows went away in an earlier attempt succeeds here without touching ClickHouse again and
// can move on to finalization.
asio::awaitable<nolt::Result<void>> delete_runs_from_clickhouse(const clickhouse::Client& client,
                                                                std::string project_id,
                                                                std::vector<std::string> run_ids) {
  // An empty list would produce an IN clause without values, so it is refused before any SQL is
  // built.
  if (run_ids.empty()) co_return nolt::fail("run deletion batch cannot be empty");
  const std::string placeholders = clickhouse::placeholder_list(run_ids.size());
  std::uint64_t counts[2] = {0, 0};
  for (int t = 0; t < 2; ++t) {
    NOLT_CO_LET(n, count_rows(client, kPointTables[t], placeholders, project_id, run_ids));
    counts[t] = n;
  }
  // Returning before the two checks matters for retries: a group with nothing left to delete is
  // not held up by somebody else's mutation or by a full disk.
  if (counts[0] == 0 && counts[1] == 0) co_return nolt::Result<void>{};

  // Both checks come before the first ALTER, so a refusal leaves both tables unchanged. They are
  // not repeated between the tables; the first mutation is waited for before the second one is
  // queued.
  auto backlog = co_await check_mutation_backlog(client);
  if (!backlog) co_return backlog;
  auto headroom = co_await check_disk_headroom(client, project_id);
  if (!headroom) co_return headroom;

  for (int t = 0; t < 2; ++t) {
    // With counts of 0 and 500, for example, just the second table gets a mutation.
    if (counts[t] == 0) continue;
    auto deleted =
        co_await delete_table_rows(client, kPointTables[t], placeholders, project_id, run_ids);
    if (!deleted) co_return deleted;
  }

  // Both tables are counted again, including one that was skipped above, so rows that arrived
  // since the first count are noticed. A nonzero sum fails the phase and keeps finalization from
  // removing the claim while data is still visible.
  std::uint64_t remaining = 0;
  for (auto table : kPointTables) {
    NOLT_CO_LET(n, count_rows(client, table, placeholders, project_id, run_ids));
    remaining = saturating_add(remaining, n);
  }
  if (remaining != 0) {
    co_return nolt::fail(
        "ClickHouse run deletion completed with {} rows still visible for project {} after "
        "deleting {} runs",
        remaining, project_id, run_ids.size());
  }
  co_return nolt::Result<void>{};
}

// The tombstone insert has to precede the delete because it reads the version from the runs row.
// Both statements require purging_at, so a run that is not claimed gets no tombstone and keeps its
// row. As everything commits together, no run row disappears without its tombstone.
asio::awaitable<nolt::Result<std::optional<std::int64_t>>> finalize_purged_runs(
    pg::Pool& pool, std::vector<RunKey> group) {
  if (group.empty()) co_return nolt::fail("project finalization batch cannot be empty");
  NOLT_CO_LET(tx, pool.begin());
  // The version is capped before 1 is added, with the same expression claim_runs uses, so an
  // unchanged row is stored with the version already announced. An existing tombstone is kept as
  // it is.
  NOLT_CO_CHECK(
      tx.query("INSERT INTO purged_runs (project_id, run_id, terminal_version)\n"
               "SELECT runs.project_id, runs.run_id,\n"
               "LEAST(runs.version, $3) + 1\n"
               "FROM runs\n"
               "JOIN UNNEST($1::TEXT[], $2::TEXT[]) AS wanted(project_id, run_id)\n"
               "ON runs.project_id = wanted.project_id AND runs.run_id = wanted.run_id\n"
               "WHERE runs.purging_at IS NOT NULL\n"
               "ON CONFLICT (project_id, run_id) DO NOTHING",
               key_arrays(group).add(kTerminalVersionCap)));
  NOLT_CO_CHECK(
      tx.query("DELETE FROM runs\n"
               "USING UNNEST($1::TEXT[], $2::TEXT[]) AS wanted(project_id, run_id)\n"
               "WHERE runs.project_id = wanted.project_id\n"
               "AND runs.run_id = wanted.run_id\n"
               "AND runs.purging_at IS NOT NULL",
               key_arrays(group)));
  // The bump runs even if the statements above matched no rows. If it returns no row, version
  // stays empty, the transaction still commits and the caller publishes nothing.
  NOLT_CO_LET(bumped, tx.query(pg::kBumpGlobal));
  std::optional<std::int64_t> version;
  if (auto row = bumped.first()) {
    auto v = NOLT_CO_TRY(row->get<std::int64_t>(0));
    version = v;
  }
  NOLT_CO_CHECK(tx.commit());
  co_return version;
}

asio::awaitable<nolt::Result<ProjectPurgeTotals>> purge_project_batch(
    ProjectGroups groups, const RunReaper& reaper, std::int64_t pass_clock_ms,
    nolt::async::Clock::time_point pass_deadline) {
  // Checked for the whole batch up front, so a malformed group at the end stops the call before an
  // earlier group has been deleted.
  for (const auto& g : groups) {
    if (g.empty()) co_return nolt::fail("project deletion batches cannot be empty");
  }
  const nolt::async::Clock& clock = reaper.now_clock();
  const ReaperTimings& t = reaper.timings;
  ProjectPurgeTotals totals;
  // Equality counts as spent: with exactly finalize_reserve left, the ClickHouse phase would get a
  // limit of zero.
  auto reserve_spent = [&] { return time_left(clock, pass_deadline) <= t.finalize_reserve; };
  // The deferred count starts at group i itself, since that group has not reached ClickHouse.
  // halted tells run_purge_pass not to load another batch.
  auto stop_for_reserve = [&](std::size_t i) {
    NOLT_LOG(info, kTarget, "stopping this purge batch with finalization headroom intact",
             {"deferred", runs_in(std::span(groups).subspan(i))});
    totals.halted = true;
    return totals;
  };

  for (std::size_t i = 0; i < groups.size(); ++i) {
    const std::vector<RunKey>& group = groups[i];
    if (group.empty()) co_return nolt::fail("project deletion batch cannot be empty");
    const std::string& project_id = group.front().project_id;
    // Deletion uses a single project id for the whole group, so a foreign key here would have its
    // run id looked up under the wrong project.
    for (const auto& k : group) {
      if (k.project_id != project_id) {
        co_return nolt::fail("project deletion batch mixed project identities");
      }
    }
    if (reserve_spent()) co_return stop_for_reserve(i);
    // The attempt is recorded before the deletion starts, so it is in place even if the ClickHouse
    // phase fails or times out.
    NOLT_CO_CHECK(with_phase_deadline(clock, t.record_attempts, "recording a purge attempt",
                                      record_purge_attempts(*reaper.pool, group, pass_clock_ms)));
    // Tested a second time because recording the attempt may have used up the margin.
    if (reserve_spent()) co_return stop_for_reserve(i);

    // ClickHouse gets the time left minus the reserve, up to ch_phase_max. With 100 s left and a
    // 60 s reserve that is 40 s, or less if the maximum is lower.
    Duration limit = std::min(time_left(clock, pass_deadline) - t.finalize_reserve, t.ch_phase_max);
    std::vector<std::string> run_ids;
    run_ids.reserve(group.size());
    for (const auto& k : group) run_ids.push_back(k.run_id);
    auto ch_started = clock.now();
    auto deleted = co_await with_phase_deadline(
        clock, limit, "deleting one project batch from ClickHouse",
        delete_runs_from_clickhouse(reaper.store->client, project_id, std::move(run_ids)));
    observe_seconds(reaper, "vadr2_run_reaper_ch_mutation_duration_seconds",
                    deleted ? "success" : "error", clock.now() - ch_started);
    // A ClickHouse failure is answered with totals and not with an error, so the groups finished
    // before it still count. The log reports the remaining groups from i + 1, because the failed
    // one has its own entry.
    if (!deleted) {
      NOLT_LOG(error, kTarget,
               "ClickHouse project deletion failed; leaving durable claims for retry",
               {"project_id", project_id}, {"runs", group.size()},
               {"error", deleted.error().to_string()});
      record_reaper_failure(reaper, "ch_mutation");
      NOLT_LOG(error, kTarget, "stopping this purge pass after a ClickHouse mutation failure",
               {"deferred", runs_in(std::span(groups).subspan(i + 1))});
      totals.halted = true;
      co_return totals;
    }

    // Caches are cleared after the rows are gone; clearing them earlier would let a read fill them
    // again from data about to be deleted.
    totals.cache_entries_purged += reaper.store->series_cache->invalidate_series_runs(group);
    totals.cache_entries_purged +=
        reaper.store->text_index_cache->invalidate_text_index_runs(group);

    auto fin_started = clock.now();
    auto finalized =
        co_await with_phase_deadline(clock, t.finalize, "finalizing a purged project batch",
                                     finalize_purged_runs(*reaper.pool, group));
    observe_seconds(reaper, "vadr2_run_reaper_finalize_duration_seconds",
                    finalized ? "success" : "error", clock.now() - fin_started);
    // The ClickHouse rows are already deleted here. If the transaction did not commit, the claims
    // remain, and a later attempt finds zero counts and goes straight to finalization.
    if (!finalized) {
      record_reaper_failure(reaper, "finalize");
      co_return std::unexpected(std::move(finalized).error());
    }
    // The outer value is the success of the call, the inner one the optional version, so nothing
    // is published when the version row was missing.
    if (*finalized) publish_global(reaper, **finalized);
    totals.finalized += group.size();
    reaper.registry().counter("vadr2_run_reaper_finalized_total").increment(group.size());
  }
  co_return totals;
}

}  // namespace nolt_server::deletion
