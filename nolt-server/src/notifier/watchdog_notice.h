// The notices the server sends the watchdog service (NotifyRunLifecycle of
// nolt.WatchdogService): one builder per event, carrying exactly the fields that event carries,
// and the request's encoding. The call itself is the gRPC client's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.h"
#include "proto/nolt.pb.h"

namespace nolt_server::notifier {

inline constexpr std::string_view kNotifyRunLifecyclePath =
    "/nolt.WatchdogService/NotifyRunLifecycle";

// InitRun, after the run was created or resumed: no exit code, no status.
nolt::NotifyRunLifecycleRequest initialized_notice(std::string project_id, std::string run_id,
                                                   std::string run_name);
// TerminateRun, after the exit code was recorded; the name the store returned, if any.
nolt::NotifyRunLifecycleRequest terminated_notice(std::string project_id, std::string run_id,
                                                  std::optional<std::string> run_name,
                                                  std::int32_t exit_code);
// RestoreRun, after the run came back from the Trash, with its status class at that moment.
nolt::NotifyRunLifecycleRequest restored_notice(std::string project_id, std::string run_id,
                                                std::string run_name,
                                                std::optional<std::int32_t> exit_code,
                                                nolt::RunStatusClass status);

// Appends the request's encoding (fields in number order, defaults left out, exit_code whenever
// present) to `out`; fails only when `out` cannot grow to hold it.
nolt::Result<void> encode_notify_run_lifecycle_request(
    const nolt::NotifyRunLifecycleRequest& request, std::string& out);

}  // namespace nolt_server::notifier
