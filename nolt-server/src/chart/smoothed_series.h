// One prepared and smoothed chart row: per emitted point its x, shown value, raw value, kind of
// the raw value and change mark, plus the positions where points with an unusable x were
// dropped. Built by the series preparation; read by the series assembly and the bucketing.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "nolt-server/src/chart/spacing_plan.h"

namespace nolt_server::chart {

// Change marks of a point.
inline constexpr std::uint8_t mark_held = 0;        // held by the client, value unaffected
inline constexpr std::uint8_t mark_may_change = 1;  // held, value may have changed
inline constexpr std::uint8_t mark_new = 2;         // newer than the client's frontier

// The first index from i on whose mark is not m, or marks.size(). Long runs of one mark (a held
// history, a new tail) are skipped a word at a time.
inline std::size_t skip_marks(std::span<const std::uint8_t> marks, std::size_t i, std::uint8_t m) {
  const std::uint64_t run = 0x0101010101010101ULL * m;
  for (; i + 8 <= marks.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, marks.data() + i, sizeof w);
    if (w != run) break;
  }
  while (i < marks.size() && marks[i] == m) ++i;
  return i;
}

struct SmoothedSeries {
  SpacingPlan spacing;
  std::string tag;
  std::uint64_t series_index = 0;
  std::string label;
  std::string run_id;
  std::vector<double> x;  // ascending
  std::vector<double> values;
  std::vector<double> raw_values;       // filled only when smoothing is active
  std::vector<std::uint8_t> kinds;      // 0 finite, else the NanKind code of the raw value
  std::vector<double> x_gap_positions;  // ascending, distinct
  std::vector<std::uint8_t> change_marks;
  std::uint64_t old_point_count = 0;
  std::uint32_t xnan_count = 0;
  bool old_point_dropped = false;
  bool has_old_points = false;
};

}  // namespace nolt_server::chart
