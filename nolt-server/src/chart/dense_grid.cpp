#include "nolt-server/src/chart/dense_grid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "nolt-server/src/chart/numeric.h"
#include "nolt-server/src/chart/smoothed_series.h"

namespace nolt_server::chart {
namespace {

constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

struct StepRange {
  double first = 0;
  double last = 0;
};

// Beyond 2^53 neighbouring steps share an f64: the count of a step range no longer says that its
// steps are distinct columns, and only the general merge gives each distinct x one column.
constexpr double exact_integers = 9007199254740992.0;

// Each non-empty series' first and last step and the largest point count; false as soon as a
// series misses a step between its ends, or its steps are not all exact in f64.
bool collect_contiguous_ranges(XArrays xs, std::vector<StepRange>& ranges, std::size_t& widest) {
  for (const auto& x : xs) {
    if (x.empty()) continue;
    if (!(std::fabs(x.front()) <= exact_integers && std::fabs(x.back()) <= exact_integers)) {
      return false;
    }
    if (x.back() - x.front() + 1 != static_cast<double>(x.size())) return false;
    ranges.push_back({x.front(), x.back()});
    widest = std::max(widest, x.size());
  }
  return true;
}

// The grid of contiguous step series from their ends alone, without merging their arrays.
std::optional<std::vector<double>> contiguous_grid(std::vector<StepRange> ranges,
                                                   std::size_t widest, std::uint64_t u) {
  if (u < widest) return std::nullopt;
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const StepRange& a, const StepRange& b) { return a.first < b.first; });
  std::vector<StepRange> merged;
  for (const StepRange& r : ranges) {
    if (!merged.empty() && merged.back().last + 1 >= r.first) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }
  std::uint64_t total = 0;
  for (const StepRange& r : merged) {
    const std::uint64_t len = saturating_trunc_u64(r.last - r.first);
    const std::uint64_t count = len == no_limit ? no_limit : len + 1;
    total = count > no_limit - total ? no_limit : total + count;
  }
  if (total > u) return std::nullopt;
  std::vector<std::pair<std::int64_t, std::int64_t>> ints;
  ints.reserve(merged.size());
  for (const StepRange& r : merged) {
    ints.emplace_back(saturating_trunc_i64(r.first), saturating_trunc_i64(r.last));
  }
  return expand_step_ranges(ints);
}

}  // namespace

std::pair<double, double> x_extent(XArrays xs) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (const auto& x : xs) {
    if (x.empty()) continue;
    lo = std::min(lo, x.front());
    hi = std::max(hi, x.back());
  }
  return {lo, hi};
}

std::vector<double> sorted_unique_x(XArrays xs) {
  // Series of one chart often share their x: the union of equal arrays is one array, walked
  // without the heap, with the same result.
  std::size_t first = 0;
  while (first < xs.size() && xs[first].empty()) ++first;
  bool all_equal = first < xs.size();
  for (std::size_t k = first + 1; k < xs.size() && all_equal; ++k) {
    all_equal =
        xs[k].empty() || (xs[k].size() == xs[first].size() &&
                          std::memcmp(xs[k].data(), xs[first].data(), xs[k].size_bytes()) == 0);
  }
  if (!all_equal) return merge_distinct_ascending(xs);
  return merge_distinct_ascending(xs.subspan(first, 1));
}

std::vector<double> expand_step_ranges(
    std::span<const std::pair<std::int64_t, std::int64_t>> ranges) {
  std::vector<double> out;
  for (const auto& [start, end] : ranges) {
    if (end < start) continue;
    for (std::int64_t s = start;; ++s) {
      out.push_back(static_cast<double>(s));
      if (s == end) break;
    }
  }
  return out;
}

std::optional<std::vector<double>> plan_dense_step_grid(XArrays xs, const ChartPlan& plan,
                                                        double x_min, double x_max) {
  std::uint64_t u = plan.target_resolution;
  if (!(x_min < x_max)) return sorted_unique_x(xs);
  if (u == 0) {
    // Every distinct x is a column; for contiguous steps the ranges say which, without a merge.
    std::vector<StepRange> ranges;
    std::size_t widest = 0;
    if (plan.steps_axis && collect_contiguous_ranges(xs, ranges, widest)) {
      return contiguous_grid(std::move(ranges), widest, no_limit);
    }
    return sorted_unique_x(xs);
  }
  if (plan.steps_axis) {
    const double range = x_max - x_min;
    if (!plan.log_buckets &&
        (!std::isfinite(x_min) || range <= 0 ||
         std::exp2(std::ceil(std::log2(range / static_cast<double>(u)))) < 4)) {
      u = no_limit;
    }
    std::vector<StepRange> ranges;
    std::size_t widest = 0;
    if (collect_contiguous_ranges(xs, ranges, widest)) {
      return contiguous_grid(std::move(ranges), widest, u);
    }
  }
  std::uint64_t points = 0;
  for (const auto& x : xs) points = x.size() > no_limit - points ? no_limit : points + x.size();
  if (points <= u) return sorted_unique_x(xs);
  std::vector<double> merged = merge_distinct_ascending(xs, u + 1);
  if (merged.size() > u) return std::nullopt;
  return merged;
}

std::uint64_t first_changed_grid_column(std::span<const double> previous, XArrays xs,
                                        MarkArrays change_marks, const std::vector<bool>& held) {
  for (const auto& x : xs) {
    for (std::size_t i = 1; i < x.size(); ++i) {
      if (x[i] == x[i - 1]) return 0;
    }
  }
  const auto key_less = [](double a, double b) { return total_order_less(a, b); };
  const auto in_previous = [&](double v) {
    if (previous.size() <= 1) {
      return !previous.empty() && total_order_key(previous[0]) == total_order_key(v);
    }
    const auto it = std::lower_bound(previous.begin(), previous.end(), v, key_less);
    return it != previous.end() && total_order_key(*it) == total_order_key(v);
  };
  const std::size_t n = std::min({xs.size(), change_marks.size(), held.size()});
  double first_change = std::numeric_limits<double>::infinity();
  for (std::size_t s = 0; s < n; ++s) {
    const auto x = xs[s];
    const auto marks = change_marks[s].first(std::min(x.size(), change_marks[s].size()));
    for (std::size_t i = skip_marks(marks, 0, mark_held); i < marks.size();
         i = skip_marks(marks, i + 1, mark_held)) {
      if ((held[s] || !in_previous(x[i])) && total_order_less(x[i], first_change)) {
        first_change = x[i];
      }
    }
  }
  if (previous.empty()) return 0;
  return static_cast<std::uint64_t>(
      std::lower_bound(previous.begin(), previous.end(), first_change, key_less) -
      previous.begin());
}

}  // namespace nolt_server::chart
