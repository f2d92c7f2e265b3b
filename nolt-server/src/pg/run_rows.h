// How runs are read out of PostgreSQL: the run row types, times as signed epoch milliseconds,
// the seven-day Trash retention, and the one batch lookup that classifies any number of runs
// (RunTrashState) in a single statement.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "nolt-server/src/pg/pool.h"
#include "nolt-server/src/run_key.h"
#include "nolt-server/src/run_trash_state.h"

namespace nolt_server::pg {

inline constexpr int64_t TRASH_RETENTION_MS = 604800000;  // seven days

// deleted_at_ms + TRASH_RETENTION_MS, saturating at the largest signed 64-bit value.
int64_t purge_deadline_ms(int64_t deleted_at_ms);

struct RunRow {
  std::string project_id;
  std::string run_id;
  std::string run_name;
  int64_t ordinal = 0;
  int64_t created_at_ms = 0;
  std::optional<int64_t> last_main_metric_at_ms;
  std::optional<int64_t> last_system_metric_at_ms;
  std::optional<int64_t> last_ingested_at_ms;
  std::optional<int64_t> terminated_at_ms;
  std::optional<int32_t> exit_code;
  friend bool operator==(const RunRow&, const RunRow&) = default;
};

struct TrashedRunRow {
  RunRow run;
  std::optional<int64_t> deleted_at_ms;
  std::optional<int64_t> purging_at_ms;
  friend bool operator==(const TrashedRunRow&, const TrashedRunRow&) = default;
};

struct ProjectRunRow {
  RunRow run;
  int64_t project_version = 0;  // 0 when the project has no row
  int64_t server_now_ms = 0;    // the statement's start
};

struct LiveRunRow {
  RunRow run;
  int64_t server_now_ms = 0;
};

// The projection every RunRow statement starts with, up to and including "exit_code"; a variant
// appends its own columns, then the statement its FROM clause.
extern const std::string_view kRunRowColumns;
// kRunRowColumns plus the trash columns and " FROM runs".
extern const std::string kTrashedRunProjection;
// kRunRowColumns plus project_version ($1 is the project id) and server_now_ms.
extern const std::string kProjectRunColumns;
// kRunRowColumns plus server_now_ms.
extern const std::string kLiveRunColumns;
// The single-run read of run creation: $1 project_id, $2 run_id.
extern const std::string kSelectRunRow;

nolt::Result<RunRow> read_run_row(const Row& row);
nolt::Result<TrashedRunRow> read_trashed_run_row(const Row& row);
nolt::Result<ProjectRunRow> read_project_run_row(const Row& row);
nolt::Result<LiveRunRow> read_live_run_row(const Row& row);

using RunStates = std::map<RunKey, RunTrashState>;

// The state of every key, in one statement on the pool (no transaction, no lock); an empty list
// is answered without touching the database. A key holding a NUL byte is Missing and not sent.
asio::awaitable<nolt::Result<RunStates>> lookup_run_states(Pool& pool,
                                                           std::span<const RunKey> keys);

// The first key, in the caller's order, that is not Active, with its state; nothing when every
// key is Active or the list is empty.
asio::awaitable<nolt::Result<std::optional<std::pair<RunKey, RunTrashState>>>>
find_first_unwritable_run(Pool& pool, std::span<const RunKey> keys);

}  // namespace nolt_server::pg
