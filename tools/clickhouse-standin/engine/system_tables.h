// The system tables the stand-in answers: one, databases, tables, columns,
// data_skipping_indices, parts, disks, processes, mutations.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/clickhouse-standin/engine/types.h"

namespace clickhouse_standin {

// Columns of a system table; UNKNOWN_TABLE for one that does not exist here.
std::vector<std::pair<std::string, Type>> system_table_columns(std::string_view name);
std::vector<std::string> system_table_names();

}  // namespace clickhouse_standin
