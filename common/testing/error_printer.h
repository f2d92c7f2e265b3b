// Lets tests stream an error into a gtest message, ASSERT_TRUE(r) << r.error(), and lets gtest
// print errors in the values it compares.
#pragma once

#include <ostream>

#include "common/core/error.h"

namespace nolt {
inline std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << e.to_string();
}
}  // namespace nolt
