// The state of a run in the run metadata store. Only Active runs take writes; Purged and Missing
// mean the run no longer exists (purged, or never known). Messages print a state as its word.
#pragma once

#include <cstdint>
#include <string_view>

namespace nolt_server {

enum class RunTrashState : std::uint8_t { Active, Trashed, Expired, Purging, Purged, Missing };

constexpr std::string_view to_string(RunTrashState state) {
  switch (state) {
    case RunTrashState::Active:
      return "Active";
    case RunTrashState::Trashed:
      return "Trashed";
    case RunTrashState::Expired:
      return "Expired";
    case RunTrashState::Purging:
      return "Purging";
    case RunTrashState::Purged:
      return "Purged";
    case RunTrashState::Missing:
      return "Missing";
  }
  return "Missing";
}

}  // namespace nolt_server
