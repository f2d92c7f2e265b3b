// The test build's timings: NOLT_LOCAL_TEST_IDLE_TIMEOUT_MS shortens the idle timeout.
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "local-runtime/src/supervisor/build_timings.h"

namespace nolt_local {

SupervisorTimings supervisor_timings_of_build() {
  SupervisorTimings timings;
  const char* text = std::getenv("NOLT_LOCAL_TEST_IDLE_TIMEOUT_MS");
  if (text == nullptr) return timings;
  std::string_view s(text);
  long long ms = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
  if (ec == std::errc() && end == s.data() + s.size() && ms > 0) {
    timings.idle_timeout = std::chrono::milliseconds(ms);
  }
  return timings;
}

}  // namespace nolt_local
