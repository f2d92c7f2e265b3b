// The launcher's and the supervisor's timings as this build sets them. The shipped `nolt` always
// runs with the defaults. Its test build (`nolt-testcat`) takes two positive decimal settings in
// milliseconds, so that the long waits can be driven end to end: NOLT_LOCAL_TEST_IDLE_TIMEOUT_MS
// (the supervisor's idle timeout; the launcher forwards it) and NOLT_LOCAL_TEST_LAUNCH_DEADLINE_MS
// (the launcher's deadline while a lock is busy). Each build links one definition, next to its
// catalog.
#pragma once

#include "local-runtime/src/supervisor/launcher.h"
#include "local-runtime/src/supervisor/supervisor.h"

namespace nolt_local::supervisor {

SupervisorTimings supervisor_timings_of_build();
LaunchTimings launch_timings_of_build();

}  // namespace nolt_local::supervisor
