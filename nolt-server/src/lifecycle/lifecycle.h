// Run coordination: per-run reader-writer locks found by RunKey, the ClickHouse submission gate
// and the lifecycle barrier.
//
// Lock order, for every caller: the lifecycle barrier, then run locks (each acquisition takes its
// keys sorted in RunKey order without duplicates), then the submission gate. The lock operations
// never fail and never time out: callers bound their waits (with_deadline) and decide what a
// time-out means. Abandoning a multi-run acquisition part-way releases the guards already taken
// and leaves the pending queue. The only bounded wait owned here is the barrier's (10 s, status
// 14).
//
//   auto locks = new_lifecycle_locks();
//   auto guards = co_await locks->lock_runs_shared(keys);        // readers and inserts
//   auto gate = co_await locks->enter_submission_gate();         // after the run locks
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async/clock.h"
#include "common/async/mutex.h"
#include "common/async/rw_lock.h"
#include "common/core/metrics.h"
#include "common/core/status.h"
#include "nolt-server/src/run_key.h"

namespace nolt_server::lifecycle {

namespace asio = boost::asio;

using RunLockHandle = std::shared_ptr<nolt::async::RwLock>;

// The run-lock registry and the ClickHouse submission gate, built once at start-up and shared.
class LifecycleLocks {
  struct Key {
    explicit Key() = default;
  };

 public:
  static constexpr std::size_t kSweepAbove = 1024;

  explicit LifecycleLocks(Key) : gate_(nolt::async::RwLock::create()) {}
  LifecycleLocks(const LifecycleLocks&) = delete;
  LifecycleLocks& operator=(const LifecycleLocks&) = delete;

  // One handle per distinct key, in key order. A run's lock lives only while a handle or guard of
  // it does; the registry keeps weak handles and is swept of dead ones above 1024 entries.
  asio::awaitable<std::vector<std::pair<RunKey, RunLockHandle>>> resolve_run_locks(
      std::vector<RunKey> keys);

  asio::awaitable<std::vector<nolt::async::SharedGuard>> lock_runs_shared(std::vector<RunKey> keys);
  // For the series readers of one chart, which share the guard of their run.
  asio::awaitable<std::map<RunKey, std::shared_ptr<nolt::async::SharedGuard>>>
  lock_runs_shared_by_run(std::vector<RunKey> keys);
  asio::awaitable<std::vector<nolt::async::ExclusiveGuard>> lock_runs_exclusive(
      std::vector<RunKey> keys);
  asio::awaitable<nolt::async::ExclusiveGuard> lock_run_exclusive(RunKey key);

  asio::awaitable<nolt::async::SharedGuard> enter_submission_gate() { return gate_->lock_shared(); }
  asio::awaitable<nolt::async::ExclusiveGuard> enter_submission_gate_exclusive() {
    return gate_->lock_exclusive();
  }

  // Entries in the registry map, dead ones included.
  asio::awaitable<std::size_t> registry_entries();

 private:
  friend std::shared_ptr<LifecycleLocks> new_lifecycle_locks();

  nolt::async::Mutex
      registry_mutex_;  // held for the map work only, never while waiting for a run lock
  std::unordered_map<RunKey, std::weak_ptr<nolt::async::RwLock>, RunKeyHash> registry_;
  std::shared_ptr<nolt::async::RwLock> gate_;
};

std::shared_ptr<LifecycleLocks> new_lifecycle_locks();

// The process-wide barrier between Trash mutations (shared, for the whole of their work) and
// every Trash listing, filtered or paged (exclusive, while it reads its snapshot), so no page is
// read between two chunks of a mutation. Each wait is bounded by 10 s and recorded in
// vadr2_lifecycle_barrier_wait_seconds{mode}, time-outs included; a wait that its caller abandons
// records nothing.
class LifecycleBarrier {
 public:
  static constexpr std::chrono::seconds kWaitLimit{10};

  explicit LifecycleBarrier(
      std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock(),
      nolt::metrics::Registry& metrics = nolt::metrics::registry());
  LifecycleBarrier(const LifecycleBarrier&) = delete;
  LifecycleBarrier& operator=(const LifecycleBarrier&) = delete;

  // TrashRuns and RestoreRun: mode "mutation", "lifecycle mutation queue timed out".
  asio::awaitable<nolt::StatusResult<nolt::async::SharedGuard>> wait_mutation();
  // ListTrash: mode "snapshot", "Trash snapshot queue timed out".
  asio::awaitable<nolt::StatusResult<nolt::async::ExclusiveGuard>> wait_snapshot();

  // The two entries themselves, unbounded.
  asio::awaitable<nolt::async::SharedGuard> enter_mutation_barrier() {
    return lock_->lock_shared();
  }
  asio::awaitable<nolt::async::ExclusiveGuard> enter_snapshot_barrier() {
    return lock_->lock_exclusive();
  }

 private:
  template <typename Guard>
  asio::awaitable<nolt::StatusResult<Guard>> lifecycle_barrier_wait(asio::awaitable<Guard> entry,
                                                                    std::string_view mode,
                                                                    std::string_view message);

  std::shared_ptr<const nolt::async::Clock> clock_;
  nolt::metrics::Registry& metrics_;
  std::shared_ptr<nolt::async::RwLock> lock_;
};

}  // namespace nolt_server::lifecycle
