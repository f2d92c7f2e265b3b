// Read-only snapshots and the database clock: a Trash page (or named trashed runs) and a single
// run, each with the global version and the database clock from one REPEATABLE READ READ ONLY
// transaction; the reaper's backlog; and the clock read inside a caller's transaction. The
// database clock is the one time base of lifecycle decisions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "nolt-server/src/pg/pool.h"
#include "nolt-server/src/pg/run_rows.h"

namespace nolt_server::pg {

// Names the last run of the previous Trash page; purge_at_ms is that run's purge deadline.
struct TrashCursor {
  int64_t purge_at_ms = 0;
  std::string project_id;
  uint64_t ordinal = 0;  // bound as a BIGINT
  std::string run_id;
  friend bool operator==(const TrashCursor&, const TrashCursor&) = default;
};

struct TrashPageRequest {
  uint64_t page_size = 0;  // bounded by the caller
  std::optional<TrashCursor> after;
};
struct TrashNamedRunsRequest {
  std::string project_id;
  std::vector<std::string> run_ids;
};
using TrashSnapshotRequest = std::variant<TrashPageRequest, TrashNamedRunsRequest>;

struct TrashSnapshot {
  std::vector<TrashedRunRow> rows;  // in Trash order for a page; unordered for named runs
  std::optional<TrashCursor> next;  // only when a further page exists
  int64_t global_version = 0;
  int64_t server_now_ms = 0;
  std::optional<int64_t> total_count;  // trashed runs of all projects; first page only
};

struct RunSnapshot {
  TrashedRunRow run;
  int64_t global_version = 0;
  int64_t server_now_ms = 0;
};

struct ReaperBacklog {
  int64_t count = 0;                // trashed runs being purged or past their retention
  double oldest_age_seconds = 0.0;  // since the earliest of their deadlines; never negative
};

// Trash order: deleted_at descending, project_id, ordinal descending, run_id.
asio::awaitable<nolt::Result<TrashSnapshot>> load_trash_snapshot(
    Pool& pool, const TrashSnapshotRequest& request);

// The run whatever its trash state, or nothing when it has no row (purged or never created).
asio::awaitable<nolt::Result<std::optional<RunSnapshot>>> load_run_snapshot(
    Pool& pool, const std::string& project_id, const std::string& run_id);

asio::awaitable<nolt::Result<ReaperBacklog>> count_reaper_backlog(Pool& pool);

// clock_timestamp() in epoch milliseconds, on the caller's connection (and transaction).
asio::awaitable<nolt::Result<int64_t>> fetch_server_now_ms(Connection& conn);

}  // namespace nolt_server::pg
