// Numeric helpers of the chart arithmetic. Every f64 -> integer conversion of the chart goes
// through the saturating truncations here: a plain cast is undefined out of range, and the
// sanitizers do not catch it. Every NaN the chart hands out is the canonical quiet NaN, so
// digests over the bits of an answer do not depend on the payload of an input.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace nolt_server::chart {

inline constexpr std::uint64_t canonical_nan_bits = 0x7FF8000000000000ULL;
inline constexpr double canonical_nan = std::bit_cast<double>(canonical_nan_bits);
// Smallest positive normal f64.
inline constexpr double min_normal = 2.2250738585072014e-308;

inline double canonical(double v) {
  return v != v ? canonical_nan : v;
}
void canonicalize_nans(std::span<double> values);

// Truncation toward zero; NaN gives 0, out-of-range values the nearest limit.
inline std::int64_t saturating_trunc_i64(double v) {
  if (v != v) return 0;
  // 2^63 is exact in f64; every f64 below it in magnitude truncates into range.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}
inline std::uint64_t saturating_trunc_u64(double v) {
  if (v != v || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}
inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// A key whose unsigned order is the IEEE 754 total order:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline std::uint64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits >> 63) != 0 ? ~bits : bits | (1ULL << 63);
}
inline bool total_order_less(double a, double b) {
  return total_order_key(a) < total_order_key(b);
}

// Walks the union of ascending arrays in ascending order (min-heap keyed by the total order),
// handing each value to `visit` once: a value IEEE-equal to the last one handed out is dropped.
// `visit` returns false to stop the walk.
template <typename Visit>
void for_each_distinct_ascending(std::span<const std::span<const double>> arrays, Visit&& visit) {
  // Heap entries: (total-order key, array index); the smallest key on top. The top is replaced
  // in place by its array's next value and sifted down once.
  using Entry = std::pair<std::uint64_t, std::size_t>;
  std::vector<Entry> heap;
  std::vector<std::size_t> next(arrays.size(), 0);
  heap.reserve(arrays.size());
  for (std::size_t a = 0; a < arrays.size(); ++a) {
    if (!arrays[a].empty()) heap.emplace_back(total_order_key(arrays[a][0]), a);
  }
  const auto greater = [](const Entry& l, const Entry& r) { return l > r; };
  std::make_heap(heap.begin(), heap.end(), greater);
  const auto sift_down = [&heap] {
    const std::size_t n = heap.size();
    std::size_t i = 0;
    const Entry moving = heap[0];
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && heap[child + 1] < heap[child]) ++child;
      if (!(heap[child] < moving)) break;
      heap[i] = heap[child];
      i = child;
    }
    heap[i] = moving;
  };
  bool have_last = false;
  double last = 0;
  while (!heap.empty()) {
    const std::size_t a = heap[0].second;
    const double v = arrays[a][next[a]];
    if (++next[a] < arrays[a].size()) {
      heap[0].first = total_order_key(arrays[a][next[a]]);
    } else {
      heap[0] = heap.back();
      heap.pop_back();
    }
    if (!heap.empty()) sift_down();
    if (have_last && v == last) continue;
    have_last = true;
    last = v;
    if (!visit(v)) return;
  }
}

// The first `limit` distinct values of the union (all of them when there are fewer).
std::vector<double> merge_distinct_ascending(std::span<const std::span<const double>> arrays,
                                             std::size_t limit = SIZE_MAX);

}  // namespace nolt_server::chart
