#include "common/core/status.h"

#include <iterator>

#include "common/core/enum_names.h"

namespace nolt {

std::string_view to_string(StatusCode code) {
  static constexpr std::string_view kNames[] = {"OK",
                                                "CANCELLED",
                                                "UNKNOWN",
                                                "INVALID_ARGUMENT",
                                                "DEADLINE_EXCEEDED",
                                                "NOT_FOUND",
                                                "ALREADY_EXISTS",
                                                "PERMISSION_DENIED",
                                                "RESOURCE_EXHAUSTED",
                                                "FAILED_PRECONDITION",
                                                "ABORTED",
                                                "OUT_OF_RANGE",
                                                "UNIMPLEMENTED",
                                                "INTERNAL",
                                                "UNAVAILABLE",
                                                "DATA_LOSS",
                                                "UNAUTHENTICATED"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(StatusCode::unauthenticated) + 1);
  return enum_name(code, kNames, "UNKNOWN");
}

}  // namespace nolt
