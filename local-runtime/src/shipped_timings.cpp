/*
 * Returns default timings for supervisor and launcher, reading no environment or settings.
 */
#include "local-runtime/src/supervisor/build_timings.h"

namespace nolt_local::supervisor {

SupervisorTimings supervisor_timings_of_build() {
  return {};
}

LaunchTimings launch_timings_of_build() {
  return {};
}

}  // namespace nolt_local::supervisor
