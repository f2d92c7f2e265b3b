// Buckets of a chart's x range: linear, or logarithmic with each power of two split into
// 2^levels equal parts. Buckets are addressed by arithmetic, never searched; an x that a log
// spec cannot place (x, shifted, not above 0) has no bucket.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "nolt-server/src/chart/chart_plan.h"
#include "nolt-server/src/chart/numeric.h"

namespace nolt_server::chart {

enum class BucketKind : std::uint8_t { linear, log };

struct BucketSpec {
  BucketKind kind = BucketKind::linear;
  bool zero_shift = false;   // log: every x is increased by 1 before mapping
  std::uint32_t levels = 0;  // log: 0..40
  double origin = 0;         // linear: x of the lower edge of bucket 0
  double width = 0;          // linear
  std::int64_t offset = 0;   // absolute index of bucket 0
  std::uint64_t count = 0;
};

using XArrays = std::span<const std::span<const double>>;

inline constexpr std::uint32_t max_log_levels = 40;

// The absolute log index of v > 0 at `levels` levels (values below 2^-500 share its octave).
inline std::int64_t log_absolute_index(double v, std::uint32_t levels) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const int field = std::max(static_cast<int>((bits >> 52) & 0x7FF), 523);
  const int e = field - 1023;
  const std::int64_t top = (std::int64_t{1} << levels) - 1;
  const double within = (v - std::ldexp(1.0, e)) / std::ldexp(1.0, e - static_cast<int>(levels));
  const std::int64_t w = std::clamp<std::int64_t>(saturating_trunc_i64(within), 0, top);
  return w + static_cast<std::int64_t>(e) * (std::int64_t{1} << levels);
}

// The bucket of x relative to bucket 0, not clamped; none when a log spec cannot place x.
inline std::optional<std::int64_t> bucket_index(const BucketSpec& spec, double x) {
  if (spec.kind == BucketKind::linear) {
    return saturating_sub(saturating_trunc_i64((x - spec.origin) / spec.width), spec.offset);
  }
  const double v = spec.zero_shift ? x + 1 : x;
  if (!(v > 0)) return std::nullopt;
  return saturating_sub(log_absolute_index(v, spec.levels), spec.offset);
}

// bucket_index for many x under one spec: a linear width that is a power of two divides exactly
// as a multiplication by its reciprocal, which gives the same bits for every x.
class BucketPlacer {
 public:
  explicit BucketPlacer(const BucketSpec& spec) : spec_(spec) {
    int e = 0;
    const bool power_of_two = spec.width > 0 && std::isfinite(spec.width) &&
                              std::frexp(spec.width, &e) == 0.5 && e > -1021;
    if (spec.kind == BucketKind::linear && power_of_two) inverse_ = 1 / spec.width;
  }
  std::optional<std::int64_t> index(double x) const {
    if (inverse_ == 0) return bucket_index(spec_, x);
    return saturating_sub(saturating_trunc_i64((x - spec_.origin) * inverse_), spec_.offset);
  }

 private:
  const BucketSpec& spec_;
  double inverse_ = 0;
};

// The relative index clamped into [0, count - 1]; count must be at least 1.
inline std::uint64_t clamp_bucket(const BucketSpec& spec, std::int64_t relative) {
  if (relative <= 0) return 0;
  return std::min(static_cast<std::uint64_t>(relative), spec.count - 1);
}

// xs: each ascending; x_min and x_max: the smallest and largest x over them.
BucketSpec plan_log_buckets(XArrays xs, const ChartPlan& plan, double x_min, double x_max);

}  // namespace nolt_server::chart
