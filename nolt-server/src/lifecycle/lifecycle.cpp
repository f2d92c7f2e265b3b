#include "nolt-server/src/lifecycle/lifecycle.h"

#include <algorithm>

#include "common/async/deadline.h"

namespace nolt_server::lifecycle {

std::shared_ptr<LifecycleLocks> new_lifecycle_locks() {
  return std::make_shared<LifecycleLocks>(LifecycleLocks::Key{});
}

asio::awaitable<std::vector<std::pair<RunKey, RunLockHandle>>> LifecycleLocks::resolve_run_locks(
    std::vector<RunKey> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::pair<RunKey, RunLockHandle>> resolved;
  if (keys.empty()) co_return resolved;
  resolved.reserve(keys.size());

  auto held = co_await registry_mutex_.lock();
  for (auto& key : keys) {
    auto& entry = registry_[key];
    RunLockHandle lock = entry.lock();
    if (!lock) {
      lock = nolt::async::RwLock::create();
      entry = lock;
    }
    resolved.emplace_back(std::move(key), std::move(lock));
  }
  if (registry_.size() > kSweepAbove) {
    std::erase_if(registry_, [](const auto& entry) { return entry.second.expired(); });
  }
  co_return resolved;
}

namespace {

// Takes the locks one after the other in key order. Abandoned part-way, the guards taken so far
// go with this frame and the pending wait leaves its queue.
template <typename Guard>
asio::awaitable<std::vector<Guard>> lock_in_order(
    std::vector<std::pair<RunKey, RunLockHandle>> resolved,
    asio::awaitable<Guard> (nolt::async::RwLock::*acquire)()) {
  std::vector<Guard> guards;
  guards.reserve(resolved.size());
  for (auto& [key, lock] : resolved) guards.push_back(co_await ((*lock).*acquire)());
  co_return guards;
}

}  // namespace

asio::awaitable<std::vector<nolt::async::SharedGuard>> LifecycleLocks::lock_runs_shared(
    std::vector<RunKey> keys) {
  co_return co_await lock_in_order(co_await resolve_run_locks(std::move(keys)),
                                   &nolt::async::RwLock::lock_shared);
}

asio::awaitable<std::map<RunKey, std::shared_ptr<nolt::async::SharedGuard>>>
LifecycleLocks::lock_runs_shared_by_run(std::vector<RunKey> keys) {
  auto resolved = co_await resolve_run_locks(std::move(keys));
  std::map<RunKey, std::shared_ptr<nolt::async::SharedGuard>> guards;
  for (auto& [key, lock] : resolved) {
    guards.emplace(key, std::make_shared<nolt::async::SharedGuard>(co_await lock->lock_shared()));
  }
  co_return guards;
}

asio::awaitable<std::vector<nolt::async::ExclusiveGuard>> LifecycleLocks::lock_runs_exclusive(
    std::vector<RunKey> keys) {
  co_return co_await lock_in_order(co_await resolve_run_locks(std::move(keys)),
                                   &nolt::async::RwLock::lock_exclusive);
}

asio::awaitable<nolt::async::ExclusiveGuard> LifecycleLocks::lock_run_exclusive(RunKey key) {
  std::vector<RunKey> one;
  one.push_back(std::move(key));
  auto resolved = co_await resolve_run_locks(std::move(one));
  co_return co_await resolved.front().second->lock_exclusive();
}

asio::awaitable<std::size_t> LifecycleLocks::registry_entries() {
  auto held = co_await registry_mutex_.lock();
  co_return registry_.size();
}

LifecycleBarrier::LifecycleBarrier(std::shared_ptr<const nolt::async::Clock> clock,
                                   nolt::metrics::Registry& metrics)
    : clock_(std::move(clock)), metrics_(metrics), lock_(nolt::async::RwLock::create()) {}

template <typename Guard>
asio::awaitable<nolt::StatusResult<Guard>> LifecycleBarrier::lifecycle_barrier_wait(
    asio::awaitable<Guard> entry, std::string_view mode, std::string_view message) {
  auto start = clock_->now();
  // Cancelled by its caller, the wait throws before anything is recorded.
  auto guard = co_await nolt::async::with_deadline(*clock_, start + kWaitLimit, std::move(entry));
  metrics_.histogram("vadr2_lifecycle_barrier_wait_seconds", {{"mode", mode}})
      .record(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now() - start));
  if (!guard)
    co_return std::unexpected(nolt::Status(nolt::StatusCode::unavailable, std::string(message)));
  co_return std::move(*guard);
}

asio::awaitable<nolt::StatusResult<nolt::async::SharedGuard>> LifecycleBarrier::wait_mutation() {
  return lifecycle_barrier_wait(enter_mutation_barrier(), "mutation",
                                "lifecycle mutation queue timed out");
}

asio::awaitable<nolt::StatusResult<nolt::async::ExclusiveGuard>> LifecycleBarrier::wait_snapshot() {
  return lifecycle_barrier_wait(enter_snapshot_barrier(), "snapshot",
                                "Trash snapshot queue timed out");
}

}  // namespace nolt_server::lifecycle
