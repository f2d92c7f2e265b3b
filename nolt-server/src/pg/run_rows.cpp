/*
 * Turns runs stored in PostgreSQL into C++ rows and states. The row projections share
 * kRunRowColumns as their start and the readers fetch cells by position, so the SQL text and the
 * column enum have to change together. For states, lookup_run_states sends the keys as two arrays,
 * classify reduces each answer row to one RunTrashState, and find_first_unwritable_run walks the
 * caller's keys against that map.
 */
#include "nolt-server/src/pg/run_rows.h"

#include <limits>
#include <vector>

#include "common/core/error.h"

namespace nolt_server::pg {

using nolt::Result;

// A NULL time stays NULL through EXTRACT and the cast, which is why the nullable columns are read
// as optionals. The strings below are built from this text at start-up.
const std::string_view kRunRowColumns = R"(SELECT project_id, run_id, run_name, ordinal,
(EXTRACT(EPOCH FROM created_at) * 1000)::BIGINT AS created_at_ms,
(EXTRACT(EPOCH FROM last_main_metric_at) * 1000)::BIGINT AS last_main_metric_at_ms,
(EXTRACT(EPOCH FROM last_system_metric_at) * 1000)::BIGINT AS last_system_metric_at_ms,
(EXTRACT(EPOCH FROM last_ingested_at) * 1000)::BIGINT AS last_ingested_at_ms,
(EXTRACT(EPOCH FROM terminated_at) * 1000)::BIGINT AS terminated_at_ms,
exit_code)";

const std::string kTrashedRunProjection = std::string(kRunRowColumns) + R"(,
(EXTRACT(EPOCH FROM deleted_at) * 1000)::BIGINT AS deleted_at_ms,
(EXTRACT(EPOCH FROM purging_at) * 1000)::BIGINT AS purging_at_ms FROM runs)";

// The subquery gives NULL for a project without a row, and COALESCE turns that into 0.
// statement_timestamp() is the same for all rows of one statement, so a list carries a single
// server time.
const std::string kProjectRunColumns = std::string(kRunRowColumns) + R"(,
COALESCE((SELECT version FROM projects WHERE project_id = $1), 0)
AS project_version,
(EXTRACT(EPOCH FROM statement_timestamp()) * 1000)::BIGINT
AS server_now_ms)";

const std::string kLiveRunColumns = std::string(kRunRowColumns) + R"(,
(EXTRACT(EPOCH FROM statement_timestamp()) * 1000)::BIGINT
AS server_now_ms)";

const std::string kSelectRunRow =
    std::string(kRunRowColumns) + " FROM runs WHERE project_id = $1 AND run_id = $2";

namespace {

// UNNEST pairs the two arrays by index, so they must have equal length. The LEFT JOINs keep a
// wanted key that matches nothing, and the IS NOT NULL tests turn a missing partner into false.
// Without deleted_at the expiry comparison is NULL; COALESCE makes it FALSE, so the column can be
// read as a plain bool.
constexpr std::string_view kLookupRunStates = R"(SELECT wanted.project_id, wanted.run_id,
(EXTRACT(EPOCH FROM runs.deleted_at) * 1000)::BIGINT AS deleted_at_ms,
(EXTRACT(EPOCH FROM runs.purging_at) * 1000)::BIGINT AS purging_at_ms,
runs.run_id IS NOT NULL AS canonical_exists,
COALESCE(
runs.deleted_at + ($3::BIGINT * INTERVAL '1 millisecond')
<= clock_timestamp(),
FALSE
)
AS is_expired,
purged_runs.run_id IS NOT NULL AS was_purged
FROM UNNEST($1::TEXT[], $2::TEXT[]) AS wanted(project_id, run_id)
LEFT JOIN runs ON runs.project_id = wanted.project_id
AND runs.run_id = wanted.run_id
LEFT JOIN purged_runs ON purged_runs.project_id = wanted.project_id
AND purged_runs.run_id = wanted.run_id)";

// One answer row of kLookupRunStates, with fields in column order; canonical_exists means a row in
// runs, was_purged a row in purged_runs.
struct StateRow {
  RunKey key;
  std::optional<int64_t> deleted_at_ms;
  std::optional<int64_t> purging_at_ms;
  bool canonical_exists;
  bool is_expired;
  bool was_purged;
};

Result<StateRow> read_state_row(const Row& row) {
  StateRow s;
  s.key.project_id = NOLT_TRY(row.get<std::string>(0));
  s.key.run_id = NOLT_TRY(row.get<std::string>(1));
  s.deleted_at_ms = NOLT_TRY(row.get<std::optional<int64_t>>(2));
  s.purging_at_ms = NOLT_TRY(row.get<std::optional<int64_t>>(3));
  s.canonical_exists = NOLT_TRY(row.get<bool>(4));
  s.is_expired = NOLT_TRY(row.get<bool>(5));
  s.was_purged = NOLT_TRY(row.get<bool>(6));
  return s;
}

// The order decides overlaps: a run past its deadline with purging_at set is Purging, not Expired,
// and a row in runs outranks a tombstone. Missing is left for a key found in neither table.
RunTrashState classify(const StateRow& s) {
  if (s.purging_at_ms) return RunTrashState::Purging;
  if (s.deleted_at_ms) return s.is_expired ? RunTrashState::Expired : RunTrashState::Trashed;
  if (s.canonical_exists) return RunTrashState::Active;
  if (s.was_purged) return RunTrashState::Purged;
  return RunTrashState::Missing;
}

}  // namespace

int64_t purge_deadline_ms(int64_t deleted_at_ms) {
  int64_t deadline;
  // The builtin detects the overflow without performing it, since signed overflow is undefined in
  // C++. 1000 gives 604801000, while a time less than the retention below the maximum gives the
  // maximum instead of a wrapped, negative deadline.
  if (__builtin_add_overflow(deleted_at_ms, TRASH_RETENTION_MS, &deadline)) {
    return std::numeric_limits<int64_t>::max();
  }
  return deadline;
}

// The projections above fix every column's position: the RunRow columns first, in this order,
// then a variant's own. Reading by position spares a name search per cell on long lists.
namespace column {
// Positions count from zero: project_id is 0, exit_code 9 and first_extra 10. A column added to
// kRunRowColumns needs its enumerator at the same place before first_extra, which then shifts the
// variants' own columns.
enum : int {
  project_id,
  run_id,
  run_name,
  ordinal,
  created_at_ms,
  last_main_metric_at_ms,
  last_system_metric_at_ms,
  last_ingested_at_ms,
  terminated_at_ms,
  exit_code,
  first_extra,
};
}  // namespace column

Result<RunRow> read_run_row(const Row& row) {
  RunRow r;
  r.project_id = NOLT_TRY(row.get<std::string>(column::project_id));
  r.run_id = NOLT_TRY(row.get<std::string>(column::run_id));
  r.run_name = NOLT_TRY(row.get<std::string>(column::run_name));
  r.ordinal = NOLT_TRY(row.get<int64_t>(column::ordinal));
  r.created_at_ms = NOLT_TRY(row.get<int64_t>(column::created_at_ms));
  r.last_main_metric_at_ms =
      NOLT_TRY(row.get<std::optional<int64_t>>(column::last_main_metric_at_ms));
  r.last_system_metric_at_ms =
      NOLT_TRY(row.get<std::optional<int64_t>>(column::last_system_metric_at_ms));
  r.last_ingested_at_ms = NOLT_TRY(row.get<std::optional<int64_t>>(column::last_ingested_at_ms));
  r.terminated_at_ms = NOLT_TRY(row.get<std::optional<int64_t>>(column::terminated_at_ms));
  r.exit_code = NOLT_TRY(row.get<std::optional<int32_t>>(column::exit_code));
  return r;
}

// Expects the columns of kTrashedRunProjection: deleted_at_ms at 10 and purging_at_ms at 11.
Result<TrashedRunRow> read_trashed_run_row(const Row& row) {
  TrashedRunRow r;
  r.run = NOLT_TRY(read_run_row(row));
  r.deleted_at_ms = NOLT_TRY(row.get<std::optional<int64_t>>(column::first_extra));
  r.purging_at_ms = NOLT_TRY(row.get<std::optional<int64_t>>(column::first_extra + 1));
  return r;
}

Result<ProjectRunRow> read_project_run_row(const Row& row) {
  ProjectRunRow r;
  r.run = NOLT_TRY(read_run_row(row));
  r.project_version = NOLT_TRY(row.get<int64_t>(column::first_extra));
  r.server_now_ms = NOLT_TRY(row.get<int64_t>(column::first_extra + 1));
  return r;
}

// Expects kLiveRunColumns, where server_now_ms is at 10; in kProjectRunColumns it is at 11, so a
// reader must be paired with its own projection.
Result<LiveRunRow> read_live_run_row(const Row& row) {
  LiveRunRow r;
  r.run = NOLT_TRY(read_run_row(row));
  r.server_now_ms = NOLT_TRY(row.get<int64_t>(column::first_extra));
  return r;
}

asio::awaitable<Result<RunStates>> lookup_run_states(Pool& pool, std::span<const RunKey> keys) {
  RunStates states;
  if (keys.empty()) co_return states;
  std::vector<std::string> project_ids, run_ids;
  project_ids.reserve(keys.size());
  run_ids.reserve(keys.size());
  for (const RunKey& k : keys) {
    // PostgreSQL text cannot carry a NUL byte, so such a key names no run: Missing, never sent.
    if (k.project_id.find('\0') != std::string::npos || k.run_id.find('\0') != std::string::npos) {
      continue;
    }
    project_ids.push_back(k.project_id);
    run_ids.push_back(k.run_id);
  }
  // Each key held a NUL byte, so the query is spared.
  if (project_ids.empty()) {
    for (const RunKey& k : keys) states.try_emplace(k, RunTrashState::Missing);
    co_return states;
  }
  NOLT_CO_LET(rows,
              pool.query(kLookupRunStates, Params::of(text_array(project_ids), text_array(run_ids),
                                                      TRASH_RETENTION_MS)));
  std::vector<StateRow> read;
  read.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) read.push_back(NOLT_CO_TRY(read_state_row(rows[i])));
  // A key listed twice comes back as two rows and ends as one map entry.
  for (StateRow& s : read) {
    RunTrashState state = classify(s);
    states.insert_or_assign(std::move(s.key), state);
  }
  // Adds the keys skipped for a NUL byte; try_emplace leaves the states already found as they are.
  for (const RunKey& k : keys) states.try_emplace(k, RunTrashState::Missing);
  co_return states;
}

asio::awaitable<Result<std::optional<std::pair<RunKey, RunTrashState>>>> find_first_unwritable_run(
    Pool& pool, std::span<const RunKey> keys) {
  NOLT_CO_LET(states, lookup_run_states(pool, keys));
  // Walks keys and not states, because the map is sorted by key and would lose the caller's order.
  for (const RunKey& k : keys) {
    auto it = states.find(k);
    RunTrashState state = it == states.end() ? RunTrashState::Missing : it->second;
    if (state != RunTrashState::Active) co_return std::pair{k, state};
  }
  co_return std::nullopt;
}

}  // namespace nolt_server::pg
