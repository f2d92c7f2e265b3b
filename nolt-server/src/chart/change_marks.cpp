/*
 * Turns held marks into may-change marks in two separate passes that read the marks of new points
 * and leave them as they are. One spreads from the new points by index or x distance; the other,
 * for kinds that restart, marks every held point from a restart index to the end.
 */
#include "nolt-server/src/chart/change_marks.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "nolt-server/src/chart/smoothed_series.h"

namespace nolt_server::chart {

void mark_influenced_points(std::span<std::uint8_t> marks, std::span<const double> x,
                            std::uint64_t radius, const SpacingPlan& spacing) {
  const std::size_t n = std::min(marks.size(), x.size());
  const bool spaced = spacing.mode == SpacingMode::Spaced;
  const double reach = spacing.unit * static_cast<double>(radius);
  const auto touch = [&](std::size_t i, std::size_t k, std::size_t distance) {
    if (marks[i] != mark_held) return;
    if (distance <= radius || (spaced && std::fabs(x[i] - x[k]) <= reach)) {
      marks[i] = mark_may_change;
    }
  };
  // Two walks suffice for the index test, since the nearest new point on each side is the closest
  // one: with radius 2 and a new point at 5, the first walk marks 6 and 7, the second 4 and 3.
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  std::size_t k = none;  // the latest new point on the side walked from
  for (std::size_t i = 0; i < n; ++i) {
    if (marks[i] == mark_new) {
      k = i;
    } else if (k != none) {
      touch(i, k, i - k);
    }
  }
  k = none;
  for (std::size_t i = n; i-- > 0;) {
    if (marks[i] == mark_new) {
      k = i;
    } else if (k != none) {
      touch(i, k, k - i);
    }
  }
}

void mark_restarted_points(std::span<std::uint8_t> marks, nolt::SmoothingKind kind,
                           const SpacingPlan& spacing, const SmoothingParams& params) {
  std::size_t k = 0;
  while (k < marks.size() && marks[k] != mark_new) ++k;
  if (k == marks.size()) return;
  std::size_t start = 0;
  if (kind == nolt::Ema || kind == nolt::Triangular) {
    start = k;
  } else if (kind == nolt::SavitzkyGolay && spacing.mode == SpacingMode::Uniform) {
    // The first index of the interior block whose fits read k - m.
    const std::size_t m = params.m;
    const std::size_t block = params.block;
    // Interior blocks start at m + j * block: m = 2, block = 8 and k = 15 give 15 - 2 - 11 % 8 =
    // 10. Below 2 * m the unsigned subtraction would wrap.
    start = k < 2 * m ? 0 : k - m - ((k - 2 * m) % block);
  } else {
    return;
  }
  for (std::size_t i = start; i < marks.size(); ++i) {
    if (marks[i] == mark_held) marks[i] = mark_may_change;
  }
}

}  // namespace nolt_server::chart
