// The expired-run reaper's start, supervisor and worker. The supervisor runs one worker task at
// a time and restarts it 5 s after it ends in any way (returned, cancelled, panicked), without
// limit. The worker measures the backlog, waits initial_delay, then per cycle measures, runs one
// purge pass under the pass limit (when enabled) and measures again, and waits interval after
// the cycle's end. Nothing is kept between cycles: claims are durable in PostgreSQL.
#pragma once

#include <functional>
#include <memory>

#include "common/core/error.h"
#include "nolt-server/src/deletion/purge_pass.h"
#include "nolt-server/src/deletion/reaper_state.h"
#include "nolt-server/src/pg/snapshots.h"

namespace nolt_server::deletion {

// Hosted mode: NOLT_RUN_REAPER_ENABLED (default false) and NOLT_RUN_REAPER_BATCH_SIZE (1..=100,
// default 100) read strictly; a present NOLT_RUN_REAPER_INTERVAL_SECONDS is refused.
nolt::Result<RunReaperConfig> load_reaper_config();

// What one cycle runs; the defaults are the stores' backlog count and run_purge_pass. Tests on a
// ManualClock put their own in to shape the worker's cycles.
struct ReaperWork {
  std::function<asio::awaitable<nolt::Result<pg::ReaperBacklog>>()> backlog;
  std::function<asio::awaitable<nolt::Result<PurgePassReport>>(
      nolt::async::Clock::time_point deadline)>
      pass;
};
ReaperWork default_reaper_work(std::shared_ptr<const RunReaper> reaper);

struct ReaperContext {
  std::shared_ptr<const RunReaper> reaper;
  ReaperWork work;
};

// Registers the reaper's start metrics, logs the configuration and spawns the supervisor on
// `executor`; the supervisor runs detached until the process ends.
void start_run_reaper(const asio::any_io_executor& executor,
                      std::shared_ptr<const ReaperContext> context);
void start_run_reaper(const asio::any_io_executor& executor, RunReaper reaper);

asio::awaitable<void> supervise_deletion_worker(std::shared_ptr<const ReaperContext> context);
asio::awaitable<void> run_reaper_loop(std::shared_ptr<const ReaperContext> context);
asio::awaitable<void> measure_reaper_backlog(const ReaperContext& context);

// vadr2_deletion_worker_alive{worker} is 1 while the guard lives.
class DeletionWorkerAlive {
 public:
  DeletionWorkerAlive(nolt::metrics::Registry& registry, std::string worker);
  DeletionWorkerAlive(const DeletionWorkerAlive&) = delete;
  DeletionWorkerAlive& operator=(const DeletionWorkerAlive&) = delete;
  ~DeletionWorkerAlive();

 private:
  nolt::metrics::Gauge gauge_;
};

}  // namespace nolt_server::deletion
