// The state of a run in the run metadata store. Only Active runs take writes; Purged and Missing
// mean the run no longer exists (purged, or never known). Messages print a state as its word.
#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

#include "common/core/enum_names.h"

namespace nolt_server {

enum class RunTrashState : std::uint8_t { Active, Trashed, Expired, Purging, Purged, Missing };

constexpr std::string_view to_string(RunTrashState state) {
  constexpr std::string_view kNames[] = {"Active",  "Trashed", "Expired",
                                         "Purging", "Purged",  "Missing"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(RunTrashState::Missing) + 1);
  return nolt::enum_name(state, kNames, "Missing");
}

}  // namespace nolt_server
