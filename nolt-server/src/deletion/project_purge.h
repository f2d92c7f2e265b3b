// The destructive end of the reaper: the claimed runs of one pass batch, project by project,
// deleted from both ClickHouse point tables (one synchronous mutation per table and project),
// dropped from the read caches, then tombstoned and removed from PostgreSQL in one transaction
// that bumps the global version. A group is started only while 60 s remain before the pass
// deadline for its finalization; the first ClickHouse failure halts the call with its totals.
// Whatever is left undone stays claimed and is finished by a later pass.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nolt-server/src/deletion/reaper_state.h"

namespace nolt_server::deletion {

struct ProjectPurgeTotals {
  std::uint64_t cache_entries_purged = 0;
  std::uint64_t finalized = 0;
  bool halted = false;
};

using ProjectGroups = std::vector<std::vector<RunKey>>;

asio::awaitable<nolt::Result<ProjectPurgeTotals>> purge_project_batch(
    ProjectGroups groups, const RunReaper& reaper, std::int64_t pass_clock_ms,
    nolt::async::Clock::time_point pass_deadline);

// The ClickHouse phase of one group: counted, refused on unfinished mutations or too little
// disk, deleted, verified. Runs without rows in either table queue no mutation.
asio::awaitable<nolt::Result<void>> delete_runs_from_clickhouse(const clickhouse::Client& client,
                                                                std::string project_id,
                                                                std::vector<std::string> run_ids);

// 2 × largest part + 10 GiB, saturating.
std::uint64_t required_headroom(std::uint64_t largest_part_bytes);

// Tombstones, run rows and the global bump in one transaction: the new global version, or
// nothing when the version row is missing.
asio::awaitable<nolt::Result<std::optional<std::int64_t>>> finalize_purged_runs(
    pg::Pool& pool, std::vector<RunKey> group);

}  // namespace nolt_server::deletion
