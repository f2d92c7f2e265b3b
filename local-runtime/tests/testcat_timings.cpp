// The test build's timings, shortened by its two test settings.
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "local-runtime/src/supervisor/build_timings.h"

namespace nolt_local::supervisor {
namespace {

// Builds the supervisor and launch timings from their defaults, letting one environment variable
// replace the idle timeout and another the launch deadline.
std::optional<std::chrono::milliseconds> positive_ms(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  long long ms = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
  // The whole text must be a positive number: "250" gives 250 ms, while "250ms", "0", "-5" or an
  // overflowing value counts as unset and keeps the default.
  if (ec != std::errc() || end != s.data() + s.size() || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

SupervisorTimings supervisor_timings_of_build() {
  supervisor::SupervisorTimings timings;
  if (auto ms = positive_ms("NOLT_LOCAL_TEST_IDLE_TIMEOUT_MS")) timings.idle_timeout = *ms;
  return timings;
}

LaunchTimings launch_timings_of_build() {
  supervisor::LaunchTimings timings;
  if (auto ms = positive_ms("NOLT_LOCAL_TEST_LAUNCH_DEADLINE_MS")) timings.deadline = *ms;
  return timings;
}

}  // namespace nolt_local::supervisor
