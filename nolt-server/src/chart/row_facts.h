// What the delta planning, the digests and the audit read of a chart row: its x, its change
// marks and its counts against the client's frontier. A prepared row lends its own columns; a
// row read in place from the cached points gives views of shared arrays, so both roads plan
// their answers with one code.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "nolt-server/src/chart/smoothed_series.h"

namespace nolt_server::chart {

struct RowFacts {
  std::span<const double> x;                   // ascending
  std::span<const std::uint8_t> change_marks;  // per point of x
  std::string_view tag;
  std::uint64_t series_index = 0;
  SpacingPlan spacing;
  std::uint64_t old_point_count = 0;  // shown points the client holds
  std::uint32_t xnan_count = 0;
  bool old_point_dropped = false;
  bool has_old_points = false;  // some held point was in the read range
};

// Views of the row's columns: valid while the row is.
inline RowFacts row_facts(const SmoothedSeries& r) {
  return {r.x,
          r.change_marks,
          r.tag,
          r.series_index,
          r.spacing,
          r.old_point_count,
          r.xnan_count,
          r.old_point_dropped,
          r.has_old_points};
}

inline std::vector<RowFacts> row_facts(std::span<const SmoothedSeries> rows) {
  std::vector<RowFacts> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(row_facts(r));
  return out;
}

}  // namespace nolt_server::chart
