#include "nolt-server/src/pg/snapshots.h"

#include <algorithm>
#include <limits>

#include "common/core/error.h"

namespace nolt_server::pg {

using nolt::Result;

namespace {

constexpr std::string_view kSnapshotIsolation =
    "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY";
constexpr std::string_view kVersionAndClock =
    R"(SELECT version, (EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT
FROM global_seq WHERE id = 1)";
constexpr std::string_view kTrashCount = "SELECT COUNT(*) FROM runs WHERE deleted_at IS NOT NULL";
constexpr std::string_view kTrashNamed = R"(
WHERE deleted_at IS NOT NULL
AND project_id = $1 AND run_id = ANY($2))";
constexpr std::string_view kTrashFirstPage = R"(
WHERE deleted_at IS NOT NULL
ORDER BY deleted_at DESC, project_id, ordinal DESC, run_id
LIMIT $1)";
constexpr std::string_view kTrashLaterPage = R"(
WHERE deleted_at IS NOT NULL
AND (
deleted_at < to_timestamp($1::DOUBLE PRECISION / 1000.0)
OR (deleted_at = to_timestamp($1::DOUBLE PRECISION / 1000.0) AND project_id > $2)
OR (deleted_at = to_timestamp($1::DOUBLE PRECISION / 1000.0) AND project_id = $2 AND ordinal < $3)
OR (deleted_at = to_timestamp($1::DOUBLE PRECISION / 1000.0) AND project_id = $2 AND ordinal = $3 AND run_id > $4)
)
ORDER BY deleted_at DESC, project_id, ordinal DESC, run_id
LIMIT $5)";
constexpr std::string_view kReaperBacklog = R"(SELECT COUNT(*)::BIGINT,
GREATEST(
COALESCE(EXTRACT(EPOCH FROM (
clock_timestamp() - MIN(
deleted_at + ($1::BIGINT * INTERVAL '1 millisecond')
)
)), 0),
0
)::DOUBLE PRECISION
FROM runs
WHERE deleted_at IS NOT NULL
AND (purging_at IS NOT NULL
OR deleted_at + ($1::BIGINT * INTERVAL '1 millisecond')
<= clock_timestamp()))";
constexpr std::string_view kServerNow =
    "SELECT (EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT";

struct Opened {
  Transaction tx;
  int64_t global_version;
  int64_t server_now_ms;
};

// Steps shared by both snapshots: begin, fix the isolation, read the version and the clock.
asio::awaitable<Result<Opened>> open_snapshot(Pool& pool) {
  NOLT_CO_LET(tx, pool.begin());
  NOLT_CO_CHECK(tx.query(kSnapshotIsolation));
  NOLT_CO_LET(rows, tx.query(kVersionAndClock));
  auto row = NOLT_CO_TRY(rows.one());
  auto version = NOLT_CO_TRY(row.get<int64_t>(0));
  auto now_ms = NOLT_CO_TRY(row.get<int64_t>(1));
  co_return Opened{std::move(tx), version, now_ms};
}

Result<std::vector<TrashedRunRow>> read_trashed_rows(const Rows& rows) {
  std::vector<TrashedRunRow> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) out.push_back(NOLT_TRY(read_trashed_run_row(rows[i])));
  return out;
}

// LIMIT page_size + 1 tells whether another page follows.
int64_t limit_for(uint64_t page_size) {
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max() - 1;
  return static_cast<int64_t>(std::min(page_size, kMax)) + 1;
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out;
  return __builtin_sub_overflow(a, b, &out) ? std::numeric_limits<int64_t>::min() : out;
}

// A cursor's purge_at_ms may hold any value, but PostgreSQL refuses a timestamp outside its
// range. Inside the storable range the page is the same: nothing stored lies beyond it.
int64_t cursor_deleted_at_ms(int64_t purge_at_ms) {
  constexpr int64_t kEarliest = -200'000'000'000'000, kLatest = 9'000'000'000'000'000;
  return std::clamp(saturating_sub(purge_at_ms, TRASH_RETENTION_MS), kEarliest, kLatest);
}

asio::awaitable<Result<Rows>> query_trash_rows(Transaction& tx,
                                               const TrashSnapshotRequest& request) {
  if (const auto* named = std::get_if<TrashNamedRunsRequest>(&request)) {
    co_return co_await tx.query(kTrashedRunProjection + std::string(kTrashNamed),
                                Params::of(named->project_id, text_array(named->run_ids)));
  }
  const auto& page = std::get<TrashPageRequest>(request);
  if (!page.after) {
    co_return co_await tx.query(kTrashedRunProjection + std::string(kTrashFirstPage),
                                Params::of(limit_for(page.page_size)));
  }
  const TrashCursor& c = *page.after;
  co_return co_await tx.query(
      kTrashedRunProjection + std::string(kTrashLaterPage),
      Params::of(cursor_deleted_at_ms(c.purge_at_ms), c.project_id, static_cast<int64_t>(c.ordinal),
                 c.run_id, limit_for(page.page_size)));
}

// Cuts a page to its size and names the last run kept as the next cursor.
Result<std::optional<TrashCursor>> cut_page(std::vector<TrashedRunRow>& rows, uint64_t page_size) {
  if (rows.size() <= page_size) return std::nullopt;
  rows.resize(page_size);
  if (rows.empty()) return std::nullopt;
  const TrashedRunRow& last = rows.back();
  if (!last.deleted_at_ms) return std::unexpected(nolt::Error("trashed run without deleted_at"));
  return TrashCursor{purge_deadline_ms(*last.deleted_at_ms), last.run.project_id,
                     static_cast<uint64_t>(last.run.ordinal), last.run.run_id};
}

}  // namespace

asio::awaitable<Result<TrashSnapshot>> load_trash_snapshot(Pool& pool,
                                                           const TrashSnapshotRequest& request) {
  NOLT_CO_LET(opened, open_snapshot(pool));
  TrashSnapshot snapshot;
  snapshot.global_version = opened.global_version;
  snapshot.server_now_ms = opened.server_now_ms;

  const auto* page = std::get_if<TrashPageRequest>(&request);
  if (page && !page->after) {
    NOLT_CO_LET(counted, opened.tx.query(kTrashCount));
    auto row = NOLT_CO_TRY(counted.one());
    snapshot.total_count = NOLT_CO_TRY(row.get<int64_t>(0));
  }
  NOLT_CO_LET(rows, query_trash_rows(opened.tx, request));
  snapshot.rows = NOLT_CO_TRY(read_trashed_rows(rows));
  if (page) snapshot.next = NOLT_CO_TRY(cut_page(snapshot.rows, page->page_size));
  NOLT_CO_CHECK(opened.tx.commit());
  co_return snapshot;
}

asio::awaitable<Result<std::optional<RunSnapshot>>> load_run_snapshot(Pool& pool,
                                                                      const std::string& project_id,
                                                                      const std::string& run_id) {
  NOLT_CO_LET(opened, open_snapshot(pool));
  NOLT_CO_LET(rows,
              opened.tx.query(kTrashedRunProjection + " WHERE project_id = $1 AND run_id = $2",
                              Params::of(project_id, run_id)));
  NOLT_CO_CHECK(opened.tx.commit());
  auto row = rows.first();
  if (!row) co_return std::nullopt;
  auto run = NOLT_CO_TRY(read_trashed_run_row(*row));
  co_return RunSnapshot{std::move(run), opened.global_version, opened.server_now_ms};
}

asio::awaitable<Result<ReaperBacklog>> count_reaper_backlog(Pool& pool) {
  NOLT_CO_LET(rows, pool.query(kReaperBacklog, Params::of(TRASH_RETENTION_MS)));
  auto row = NOLT_CO_TRY(rows.one());
  auto count = NOLT_CO_TRY(row.get<int64_t>(0));
  auto age = NOLT_CO_TRY(row.get<double>(1));
  co_return ReaperBacklog{count, age};
}

asio::awaitable<Result<int64_t>> fetch_server_now_ms(Connection& conn) {
  NOLT_CO_LET(rows, conn.query(kServerNow));
  auto row = NOLT_CO_TRY(rows.one());
  co_return row.get<int64_t>(0);
}

}  // namespace nolt_server::pg
