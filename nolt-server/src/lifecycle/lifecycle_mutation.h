// The lifecycle mutation queue: the one path of TrashRuns and RestoreRun. The call counts as
// in-flight work, waits its turn on the lifecycle barrier in shared mode (at most 10 s, then
// status 14 "lifecycle mutation queue timed out"), and then runs its work in a task of its own
// that holds the barrier, the in-flight count and the method's RPC timer until the work ends,
// even when the caller goes away meanwhile. A success touches the keepalive; a task that
// panicked or was cancelled answers status 13 "{method} task failed: {cause}".
//
// `Timer` is the RPC timer: constructed with the method name when the task starts, it records
// the duration when it is destroyed (RpcTimer in the server).
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/async/spawn.h"
#include "common/core/error.h"
#include "common/core/status.h"
#include "nolt-server/src/lifecycle/lifecycle.h"
#include "nolt-server/src/local/activity.h"

namespace nolt_server::lifecycle {

namespace lifecycle_detail {

template <typename Timer, typename Answer>
asio::awaitable<nolt::StatusResult<Answer>> mutation_task(
    [[maybe_unused]] nolt::async::SharedGuard barrier,
    [[maybe_unused]] std::optional<local::WorkGuard> work_guard, std::string_view method,
    asio::awaitable<nolt::StatusResult<Answer>> work) {
  Timer timer(method);
  auto answer = co_await std::move(work);
  co_return answer;  // the timer, the barrier and the in-flight count end with this frame
}

}  // namespace lifecycle_detail

// `method` is "trash_runs" or "restore_run"; `work` has not started yet.
template <typename Timer, typename Answer>
asio::awaitable<nolt::StatusResult<Answer>> run_lifecycle_mutation(
    LifecycleBarrier& barrier, local::ActivityTrackerRef tracker, std::string_view method,
    asio::awaitable<nolt::StatusResult<Answer>> work) {
  std::optional<local::WorkGuard> work_guard = tracker->begin_work();
  NOLT_CO_LET(granted, barrier.wait_mutation());

  auto task = nolt::async::spawn(co_await asio::this_coro::executor,
                          lifecycle_detail::mutation_task<Timer, Answer>(
                              std::move(granted), std::move(work_guard), method, std::move(work)));
  // Going away here detaches the task: it runs its work to the end.
  auto outcome = co_await std::move(task).join();
  if (!outcome) {
    co_return std::unexpected(nolt::Status::format(nolt::StatusCode::internal, "{} task failed: {}",
                                                   method, outcome.error().message()));
  }
  if (*outcome) tracker->touch_with_hold_id(std::nullopt);
  co_return std::move(*outcome);
}

}  // namespace nolt_server::lifecycle
