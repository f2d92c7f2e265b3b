// One purge pass: due runs in queue order, batch by batch on one pass clock (the database's).
// Each batch takes its runs' lifecycle locks exclusively within a 120 s budget (in RunKey
// order), claims them durably (purging_at) and publishes their terminal versions, records an
// attempt for every held or busy run it did not claim, fences ClickHouse inserts under the
// exclusive submission gate, then hands the claimed runs, grouped by project, to
// purge_project_batch. A claim outlives a failed pass: the next pass selects the run again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nolt-server/src/deletion/project_purge.h"
#include "nolt-server/src/deletion/reaper_state.h"

namespace nolt_server::deletion {

struct PurgePassReport {
  std::uint64_t candidates = 0;
  std::uint64_t claimed = 0;
  std::uint64_t cache_entries_purged = 0;
  std::uint64_t finalized = 0;
  bool halted = false;

  PurgePassReport& operator+=(const PurgePassReport& b);
};

asio::awaitable<nolt::Result<PurgePassReport>> run_purge_pass(
    std::shared_ptr<const RunReaper> reaper, nolt::async::Clock::time_point pass_deadline);

// One batch of a pass.
asio::awaitable<nolt::Result<PurgePassReport>> purge_expired_runs(
    const RunReaper& reaper, nolt::async::Clock::time_point pass_deadline,
    std::int64_t pass_clock_ms);

// One run's share of the gate budget: the remaining budget split over the runs left (this one
// included), at most `max`.
Duration gate_limit(Duration remaining, std::size_t left, Duration max);

// One group per project in order of first appearance, keys in input order.
ProjectGroups group_runs_by_project(std::span<const RunKey> keys);

}  // namespace nolt_server::deletion
