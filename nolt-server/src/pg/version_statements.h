// The statements every transaction that changes a project's runs shares: the project row's lock
// ($1 project) and the bumps of the project's ($1) and the global version.
#pragma once

#include <string_view>

namespace nolt_server::pg {

inline constexpr std::string_view kLockProject =
    "SELECT project_id FROM projects WHERE project_id = $1 FOR UPDATE";
inline constexpr std::string_view kBumpProject = R"(UPDATE projects SET version = version + 1
WHERE project_id = $1 RETURNING version)";
inline constexpr std::string_view kBumpGlobal =
    "UPDATE global_seq SET version = version + 1 WHERE id = 1 RETURNING version";

}  // namespace nolt_server::pg
