// A limit as log and error texts give it: "60s" when whole seconds, else "500ms".
#pragma once

#include <chrono>
#include <string>

#include <fmt/format.h>

namespace nolt {

inline std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace nolt
