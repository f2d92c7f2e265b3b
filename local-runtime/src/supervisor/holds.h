// The supervisor's holds (named deadlines that keep an idle stack up while a client is between
// getting the endpoints and being seen by the server), the clock-jump rule that adds the
// post-wake hold, and the idle-shutdown decision.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "common/async/clock.h"
#include "local-runtime/src/supervisor/control.h"
#include "local-runtime/src/supervisor/supervisor.h"
#include "proto/nolt_local_v1.pb.h"

namespace nolt_local::supervisor {

// Hold name to deadline. A hold ends once its deadline is no longer after now.
using SupervisorHolds = std::map<std::string, nolt::async::Clock::time_point>;

inline constexpr std::string_view kEnsureHold = "ensure";
inline constexpr std::string_view kPostWakeHold = "post-wake";

// Inserts or replaces, even a hold whose deadline was later.
void add_hold(SupervisorHolds& holds, std::string name, nolt::async::Clock::time_point now,
              std::chrono::milliseconds duration);
// Exactly one hold per "ensure": the init hold (the bare UUID), else "open:{uuid}", else "ensure".
void add_request_hold(SupervisorHolds& holds, const ControlRequest& request,
                      nolt::async::Clock::time_point now, const SupervisorTimings& timings);
void expire_holds(SupervisorHolds& holds, nolt::async::Clock::time_point now);
void remove_fulfilled_holds(SupervisorHolds& holds,
                            const nolt::local::v1::GetActivityResponse& activity);

bool idle_shutdown_due(const nolt::local::v1::GetActivityResponse& activity,
                       const SupervisorHolds& holds, nolt::async::Clock::time_point now,
                       std::chrono::milliseconds idle_timeout);

// Whether the machine slept between two ticks: the wall clock went back (no wall step), the
// monotonic step exceeds `limit`, or one step exceeds the other by more than `limit`.
bool clock_jumped(std::chrono::milliseconds monotonic_step,
                  std::optional<std::chrono::milliseconds> wall_step,
                  std::chrono::milliseconds limit);

}  // namespace nolt_local::supervisor
