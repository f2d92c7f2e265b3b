// The text index row of one stored text, as the index query derives it from the normalized text:
// its line separators, whether it is empty and whether it ends with a newline.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "nolt-server/src/clickhouse/rows.h"

namespace nolt_server::testing {

inline clickhouse::TextIndexRow text_index_row(int64_t step, std::string metric, std::string tag,
                                               std::string_view normalized, int64_t inserted_ms) {
  return {.step = step,
          .metric_name = std::move(metric),
          .tag = std::move(tag),
          .is_text = 1,
          .separator_count =
              static_cast<uint64_t>(std::count(normalized.begin(), normalized.end(), '\n')),
          .non_empty = !normalized.empty(),
          .ends_with_newline = !normalized.empty() && normalized.back() == '\n',
          .normalized_bytes = normalized.size(),
          .inserted_ms = inserted_ms};
}

}  // namespace nolt_server::testing
