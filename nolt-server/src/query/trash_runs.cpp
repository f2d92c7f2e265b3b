/*
 * Moves runs of one project to the trash chunk by chunk and reports one outcome per requested id,
 * in request order. Each chunk first takes its exclusive run locks, then collects pending
 * bookkeeping, then runs a single transaction that updates the runs and raises the versions, and
 * publishes those versions only after the commit. A failure is confined to its chunk and later
 * chunks still run, while an expired deadline ends the loop and fails the rest.
 */
#include "nolt-server/src/query/trash_runs.h"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "common/async/deadline.h"
#include "common/core/error.h"
#include "common/core/log.h"
#include "nolt-server/src/pg/one_value.h"
#include "nolt-server/src/pg/run_rows.h"
#include "nolt-server/src/pg/snapshots.h"
#include "nolt-server/src/query/run_writes.h"
#include "nolt-server/src/query/trash_statements.h"
#include "nolt-server/src/validation.h"

namespace nolt_server::query {

using nolt::Status;
using nolt::StatusCode;
using nolt::StatusResult;
using Outcome = nolt::LifecycleOutcome;

namespace {

using namespace trash_sql;

constexpr std::string_view kTrashRunsTarget = "nolt_server::query";
constexpr std::string_view kBadIds =
    "run IDs must be nonempty and project_id/run_id must be at most {} bytes with no NUL bytes";

bool bad_id(std::string_view id) {
  return !is_identifier_shape(id);
}

// One malformed id rejects the whole request before any run is touched. An empty run list passes
// and gives an empty answer.
StatusResult<void> validate(const nolt::TrashRunsRequest& request) {
  if (request.project_id().empty()) {
    return std::unexpected(Status(StatusCode::invalid_argument, "project_id is required"));
  }
  bool bad = bad_id(request.project_id()) ||
             std::any_of(request.run_ids().begin(), request.run_ids().end(), bad_id);
  if (bad) {
    return std::unexpected(
        Status::format(StatusCode::invalid_argument, fmt::runtime(kBadIds), kMaxIdentifierBytes));
  }
  return {};
}

// The two versions are set together or not at all; they stay empty when the chunk had nothing to
// trash.
struct ChunkOutcome {
  std::vector<Outcome> outcomes;  // one per id of the chunk, in chunk order
  std::optional<int64_t> project_version, global_version;
};

// Judges the row as it was read under lock, before the update. A trashed run is UNCHANGED until
// its purge deadline and EXPIRED from that very millisecond on. The set handles repeats: for ids
// a, a on a live run the first is APPLIED and the second UNCHANGED.
Outcome classify_locked(const pg::TrashedRunRow& row, int64_t now_ms, const std::string& id,
                        std::unordered_set<std::string>& trashed) {
  if (row.purging_at_ms) return nolt::LIFECYCLE_OUTCOME_EXPIRED;
  if (row.deleted_at_ms) {
    return now_ms < pg::purge_deadline_ms(*row.deleted_at_ms) ? nolt::LIFECYCLE_OUTCOME_UNCHANGED
                                                              : nolt::LIFECYCLE_OUTCOME_EXPIRED;
  }
  return trashed.insert(id).second ? nolt::LIFECYCLE_OUTCOME_APPLIED
                                   : nolt::LIFECYCLE_OUTCOME_UNCHANGED;
}

boost::asio::awaitable<nolt::Result<ChunkOutcome>> trash_chunk(
    pg::Pool& pool, const std::string& project_id, std::span<const std::string> ids,
    const std::map<std::string, int64_t>& pending) {
  const std::vector<std::string> chunk(ids.begin(), ids.end());
  NOLT_CO_LET(tx, pool.begin());
  const auto chunk_params = pg::Params::of(project_id, pg::text_array(chunk));
  const auto project_params = pg::Params::of(project_id);
  const pg::Params none;
  NOLT_CO_LET(rows, tx.query(lock_rows_sql(), chunk_params));
  std::unordered_map<std::string, pg::TrashedRunRow> locked;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto row = NOLT_CO_TRY(pg::read_trashed_run_row(rows[i]));
    // The id is copied out first because the row that holds it is moved into the map in the next
    // statement. Keying by id also means that a repeated id is updated once.
    std::string id = row.run.run_id;
    locked.emplace(std::move(id), std::move(row));
  }
  // The same database time goes into the update and into the purge deadline check, so this
  // process's clock plays no part in either.
  NOLT_CO_LET(now_ms, pg::fetch_server_now_ms(tx.connection()));

  std::vector<std::string> to_trash;
  std::vector<std::optional<int64_t>> ingested;
  for (const auto& [id, row] : locked) {
    if (row.deleted_at_ms || row.purging_at_ms) continue;
    to_trash.push_back(id);
    auto it = pending.find(id);
    // This list runs parallel to to_trash, so a run without a pending value gets a null entry;
    // leaving it out would shift later values onto the wrong runs.
    ingested.push_back(it == pending.end() ? std::nullopt : std::optional(it->second));
  }
  ChunkOutcome out;
  // Versions rise only if a run really changes, so repeating a request for runs already trashed
  // leaves them alone.
  if (!to_trash.empty()) {
    const auto update =
        pg::Params::of(project_id, pg::text_array(to_trash), now_ms, pg::bigint_array(ingested));
    NOLT_CO_CHECK(tx.query(kTrashUpdate, update));
    NOLT_CO_LET(project, pg::one_value<int64_t>(tx, kBumpProject, project_params));
    out.project_version = project;
    NOLT_CO_LET(global, pg::one_value<int64_t>(tx, kBumpGlobal, none));
    out.global_version = global;
  }
  // Tells apart two kinds of ids that have no row: those listed as purged are EXPIRED, the others
  // NOT_FOUND.
  NOLT_CO_LET(purged_rows, tx.query(kPurgedIds, chunk_params));
  std::unordered_set<std::string> purged;
  for (size_t i = 0; i < purged_rows.size(); ++i) {
    purged.insert(NOLT_CO_TRY(purged_rows[i].get<std::string>(0)));
  }

  std::unordered_set<std::string> trashed;
  out.outcomes.reserve(chunk.size());
  // Walks the requested ids rather than the map, which has no order and holds repeats once; the
  // caller pairs outcomes with ids by position.
  for (const std::string& id : chunk) {
    auto it = locked.find(id);
    if (it != locked.end()) {
      out.outcomes.push_back(classify_locked(it->second, now_ms, id, trashed));
    } else {
      out.outcomes.push_back(purged.contains(id) ? nolt::LIFECYCLE_OUTCOME_EXPIRED
                                                 : nolt::LIFECYCLE_OUTCOME_NOT_FOUND);
    }
  }
  // A failed commit returns an error here, so the outcomes collected above are not reported as
  // done.
  NOLT_CO_CHECK(tx.commit());
  co_return out;
}

void append_all(nolt::TrashRunsResponse& answer, std::span<const std::string> ids,
                std::string_view error) {
  for (const std::string& id : ids) {
    auto* result = answer.add_results();
    result->set_run_id(id);
    result->set_outcome(nolt::LIFECYCLE_OUTCOME_FAILED);
    result->set_error(std::string(error));
  }
}

}  // namespace

boost::asio::awaitable<StatusResult<nolt::TrashRunsResponse>> apply_trash_runs(
    const QueryStores& stores, nolt::TrashRunsRequest request) {
  NOLT_CO_TRY(validate(request));
  const nolt::async::Clock& clock = *stores.clock;
  // One deadline covers the whole request. It is checked before a chunk starts and limits the lock
  // wait, but a transaction already begun is not cut short by it.
  const auto deadline = clock.now() + kTrashBudget;
  const std::string& project_id = request.project_id();
  const std::vector<std::string> ids(request.run_ids().begin(), request.run_ids().end());

  nolt::TrashRunsResponse answer;
  answer.mutable_results()->Reserve(static_cast<int>(ids.size()));
  for (size_t start = 0; start < ids.size(); start += kTrashChunk) {
    std::span<const std::string> chunk(ids.data() + start,
                                       std::min(kTrashChunk, ids.size() - start));
    auto remaining = std::max(deadline - clock.now(), nolt::async::Clock::duration::zero());
    if (remaining == nolt::async::Clock::duration::zero()) {
      // Starts at the current chunk and runs to the end of the list, so each id not attempted
      // still gets its result.
      append_all(answer, std::span(ids).subspan(start),
                 "deletion deadline reached; run was not attempted");
      break;
    }
    std::vector<RunKey> keys;
    keys.reserve(chunk.size());
    for (const std::string& id : chunk) keys.push_back(RunKey{project_id, id});
    auto wait = std::min<nolt::async::Clock::duration>(remaining, kMutationLockWait);
    // Waits for the locks no longer than the smaller of the remaining time and kMutationLockWait.
    // A timeout fails this chunk alone. The guards last to the end of the iteration, so they cover
    // the transaction and the publishing.
    auto guards = co_await nolt::async::with_deadline(clock, wait,
                                               stores.locks->lock_runs_exclusive(std::move(keys)));
    if (!guards) {
      append_all(answer, chunk, "run is busy; deletion was not attempted");
      continue;
    }
    std::map<std::string, int64_t> pending;
    if (stores.bookkeeping) {
      pending = ingest::runs_with_pending_bookkeeping(*stores.bookkeeping, project_id, chunk);
    }
    auto pool = request_pool(stores);
    // Begins as the error for a closed pool and is replaced only if a pool is available, so both
    // failures take the same path below.
    nolt::Result<ChunkOutcome> done = std::unexpected(pg::pool_closed_error());
    if (pool) done = co_await trash_chunk(**pool, project_id, chunk, pending);
    if (!done) {
      NOLT_LOG(error, kTrashRunsTarget,
               "TrashRuns internal chunk failed: " + done.error().to_string(),
               {"project_id", project_id}, {"positions", chunk.size()});
      // The details go to the log while the client gets a general message. A resync is published
      // because no new version numbers are available to announce.
      publish_resync(stores);
      append_all(answer, chunk, "internal deletion error");
      continue;
    }
    // A present project version implies a present global one, since trash_chunk returns an error
    // if either bump fails; that is why the global value is read without its own check.
    if (done->project_version) {
      websocket::RunVersionChange change;
      change.global_version = static_cast<uint64_t>(*done->global_version);
      change.project_versions.emplace_back(project_id,
                                           static_cast<uint64_t>(*done->project_version));
      websocket::publish_version_change(stores.versions, std::move(change));
    }
    for (size_t i = 0; i < chunk.size(); ++i) {
      auto* result = answer.add_results();
      result->set_run_id(chunk[i]);
      result->set_outcome(done->outcomes[i]);
    }
  }
  co_return answer;
}

}  // namespace nolt_server::query
