/*
 * Keeps named holds, each mapped to the time it runs out, and decides from them and the server's
 * activity whether the stack may shut down. The event loop adds holds on requests and clock jumps,
 * and on a tick removes fulfilled and expired ones before asking idle_shutdown_due.
 */
#include "local-runtime/src/supervisor/holds.h"

#include <algorithm>

namespace nolt_local::supervisor {

void add_hold(SupervisorHolds& holds, std::string name, nolt::async::Clock::time_point now,
              std::chrono::milliseconds duration) {
  // Adding an existing name replaces its end time, even with an earlier one.
  holds.insert_or_assign(std::move(name), now + duration);
}

void add_request_hold(SupervisorHolds& holds, const ControlRequest& request,
                      nolt::async::Clock::time_point now, const SupervisorTimings& timings) {
  // The init id wins if both are present.
  if (request.init_hold_id) {
    add_hold(holds, to_string(*request.init_hold_id), now, timings.init_hold);
  } else if (request.open_hold_id) {
    add_hold(holds, "open:" + to_string(*request.open_hold_id), now, timings.open_hold);
  } else {
    add_hold(holds, std::string(kEnsureHold), now, timings.ensure_hold);
  }
}

void expire_holds(SupervisorHolds& holds, nolt::async::Clock::time_point now) {
  // A hold ending exactly now is over, matching the strict comparison in idle_shutdown_due.
  std::erase_if(holds, [&](const auto& hold) { return hold.second <= now; });
}

void remove_fulfilled_holds(SupervisorHolds& holds,
                            const nolt::local::v1::GetActivityResponse& activity) {
  for (const std::string& id : activity.fulfilled_hold_ids()) holds.erase(id);
}

bool idle_shutdown_due(const nolt::local::v1::GetActivityResponse& activity,
                       const SupervisorHolds& holds, nolt::async::Clock::time_point now,
                       std::chrono::milliseconds idle_timeout) {
  const bool held = std::ranges::any_of(holds, [&](const auto& hold) { return hold.second > now; });
  return activity.keepalive_idle_for_ms() >= static_cast<uint64_t>(idle_timeout.count()) && !held &&
         activity.frontend_reconnect_grace_remaining_ms() == 0 &&
         activity.frontend_connections() == 0 && activity.in_flight_work() == 0 &&
         !activity.ingest_bookkeeping_draining();
}

bool clock_jumped(std::chrono::milliseconds monotonic_step,
                  std::optional<std::chrono::milliseconds> wall_step,
                  std::chrono::milliseconds limit) {
  if (!wall_step) return true;
  // With a limit of 5000 ms, steps of 1000 monotonic and 7000 wall count as a jump, since 7000
  // exceeds 6000.
  return monotonic_step > limit || *wall_step > monotonic_step + limit ||
         monotonic_step > *wall_step + limit;
}

}  // namespace nolt_local::supervisor
