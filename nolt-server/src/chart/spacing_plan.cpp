/*
 * Decides whether a row's x values count as evenly spaced and, if not, which step to measure them
 * in. Ema and Triangular go by the axis type alone, while Gaussian and SavitzkyGolay look at the
 * values. Both take the unit from the median gap, so a few long pauses barely move it.
 */
#include "nolt-server/src/chart/spacing_plan.h"

#include <algorithm>
#include <cmath>

#include "nolt-server/src/chart/numeric.h"

namespace nolt_server::chart {
namespace {

// The upper median of the differences, raised to the smallest positive normal.
double spaced_unit(std::span<const double> x) {
  if (x.size() < 2) return 1.0;
  std::vector<double> d = x_differences(x);
  const auto mid = d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2);
  // The total order keeps the selection well defined even with a NaN difference. Gaps 1, 2, 3, 10
  // select index 2, the value 3.
  std::nth_element(d.begin(), mid, d.end(), total_order_less);
  return *mid >= min_normal ? *mid : min_normal;
}

bool evenly_spaced(std::span<const double> x) {
  if (x.size() < 2) return true;
  const double d0 = x[1] - x[0];
  const double tolerance = std::fabs(d0) * 1e-9 + 1e-12;
  for (std::size_t k = 1; k < x.size(); ++k) {
    // Each gap is compared with the first one, so small drifts cannot add up unnoticed. The
    // negated test makes a NaN difference count as uneven.
    if (!(std::fabs((x[k] - x[k - 1]) - d0) <= tolerance)) return false;
  }
  return true;
}

}  // namespace

std::vector<double> x_differences(std::span<const double> x) {
  std::vector<double> d;
  if (x.size() < 2) return d;
  d.resize(x.size() - 1);
  for (std::size_t i = 0; i + 1 < x.size(); ++i) d[i] = x[i + 1] - x[i];
  return d;
}

SpacingPlan plan_spacing(nolt::SmoothingKind kind, bool timestamp_axis, std::span<const double> x) {
  switch (kind) {
    case nolt::Ema:
    case nolt::Triangular:
      if (!timestamp_axis) return {SpacingMode::Plain, 1.0};
      return {SpacingMode::Spaced, spaced_unit(x)};
    case nolt::Gaussian:
    case nolt::SavitzkyGolay:
      if (evenly_spaced(x)) return {SpacingMode::Uniform, 1.0};
      return {SpacingMode::Spaced, spaced_unit(x)};
    default:
      return {SpacingMode::Plain, 1.0};
  }
}

}  // namespace nolt_server::chart
