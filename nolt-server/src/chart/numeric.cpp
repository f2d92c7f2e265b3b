#include "chart/numeric.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace nolt::chart {

void canonicalize_nans(std::span<double> values) {
  for (double& v : values) v = canonical(v);
}

std::int64_t saturating_trunc_i64(double v) {
  if (v != v) return 0;
  // 2^63 is exact in f64; every f64 below it in magnitude truncates into range.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::uint64_t saturating_trunc_u64(double v) {
  if (v != v || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::vector<double> merge_distinct_ascending(std::span<const std::span<const double>> arrays,
                                             std::size_t limit) {
  std::vector<double> out;
  if (limit == 0) return out;
  for_each_distinct_ascending(arrays, [&](double v) {
    out.push_back(v);
    return out.size() < limit;
  });
  return out;
}

}  // namespace nolt::chart
