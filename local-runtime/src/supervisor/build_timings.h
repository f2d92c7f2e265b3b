// The supervisor's timings as this build sets them. The shipped `nolt` always runs with the
// defaults; its test build (`nolt-testcat`) takes NOLT_LOCAL_TEST_IDLE_TIMEOUT_MS, a positive
// decimal, as the idle timeout in milliseconds, so that idle shutdown can be driven end to end.
// Each build links one definition, next to its catalog.
#pragma once

#include "local-runtime/src/supervisor/supervisor.h"

namespace nolt_local {

SupervisorTimings supervisor_timings_of_build();

}  // namespace nolt_local
