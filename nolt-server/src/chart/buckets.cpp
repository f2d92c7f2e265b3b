/*
 * Chooses the bucket layout for a chart's x range, logarithmic if the plan asks for it and a
 * usable lower edge exists, otherwise linear. The log path finds that edge first, then how finely
 * to split each power of two. Callers place x values later by arithmetic on the returned spec.
 */
#include "nolt-server/src/chart/buckets.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "nolt-server/src/chart/numeric.h"

namespace nolt_server::chart {

namespace {

BucketSpec linear_plan(double a, double b, std::uint32_t u) {
  BucketSpec spec;
  spec.origin = a;
  if (u == 0) return spec;
  if (std::isfinite(a) && b - a > 0) {
    // A power-of-two width lets BucketPlacer multiply by the reciprocal. With a = 3, b = 103 and u
    // = 10, the raw width 10 becomes 16, origin 0 and count 7.
    spec.width = std::exp2(std::ceil(std::log2((b - a) / u)));
    const double first = std::floor(a / spec.width);
    spec.origin = first * spec.width;
    double span = (b - spec.origin) / spec.width;
    // Near the f64 limits origin or b - origin overflows though the bucket count is small;
    // counted in widths (a power of two, so exactly) it stays finite.
    if (!std::isfinite(span)) span = b / spec.width - first;
    const std::uint64_t last = saturating_trunc_u64(std::floor(span));
    // A saturated index stays as it is, since adding 1 would wrap the count to 0.
    spec.count = last == std::numeric_limits<std::uint64_t>::max() ? last : last + 1;
    return spec;
  }
  spec.count = u;
  return spec;
}

}  // namespace

BucketSpec plan_log_buckets(XArrays xs, const ChartPlan& plan, double x_min, double x_max) {
  const double a = x_min;
  double b = x_max;
  const std::uint32_t u = plan.target_resolution;
  if (plan.log_buckets) {
    const bool zero_shift = a == 0 && plan.zero_shift_allowed;
    const double s = zero_shift ? 1 : 0;
    double f = std::numeric_limits<double>::infinity();
    for (const auto& x : xs) {
      const auto it =
          std::partition_point(x.begin(), x.end(), [&](double v) { return !(v + s > 0); });
      if (it != x.end()) f = std::min(f, *it);
    }
    double c = plan.steps_axis ? std::max(f, 1 - s) : f;
    if (std::isfinite(c) && b >= c) {
      if (zero_shift) {
        b += 1;
        c += 1;
      }
      // The raised values are mapped as they stand: the shift is already in them.
      std::uint32_t levels = max_log_levels;
      // Stops at the first k needing more than u buckets. With c = 1, b = 1000 and u = 30, k = 1
      // needs 20 and k = 2 needs 40, so levels is 1.
      for (std::uint32_t k = 1; k <= max_log_levels; ++k) {
        const std::int64_t n = log_absolute_index(b, k) - log_absolute_index(c, k) + 1;
        if (n > static_cast<std::int64_t>(u)) {
          levels = k - 1;
          break;
        }
      }
      BucketSpec spec;
      spec.kind = BucketKind::log;
      spec.zero_shift = zero_shift;
      spec.levels = levels;
      spec.offset = log_absolute_index(c, levels);
      spec.count = static_cast<std::uint64_t>(log_absolute_index(b, levels) - spec.offset + 1);
      return spec;
    }
  }
  return linear_plan(a, b, u);
}

}  // namespace nolt_server::chart
