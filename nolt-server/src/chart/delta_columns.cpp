/*
 * Finds how many leading columns a delta can leave unsent; 0 means a full answer. The candidate
 * comes from laying out the x values twice, with the new points and as of the client's frontier,
 * then looking for the first column a changed point touches. The x-gap rule takes that count with
 * the chart's columns and can only lower it. Interpolation anchors must be marked before the
 * candidate is computed, because it reads change_marks.
 */
#include "nolt-server/src/chart/delta_columns.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "nolt-server/src/chart/bucket_envelopes.h"
#include "nolt-server/src/chart/dense_grid.h"
#include "nolt-server/src/chart/prepare.h"

namespace nolt_server::chart {

namespace {

bool shown_or_raw(const SmoothedSeries& r, std::size_t i) {
  return std::isfinite(r.values[i]) || r.kinds[i] == 0;
}

bool finite_extent(std::pair<double, double> e) {
  return std::isfinite(e.first) && std::isfinite(e.second);
}

bool same_bucket_spec(const BucketSpec& a, const BucketSpec& b) {
  if (a.kind != b.kind || a.count != b.count || a.offset != b.offset) return false;
  if (a.kind == BucketKind::log) return a.levels == b.levels && a.zero_shift == b.zero_shift;
  return a.origin == b.origin && a.width == b.width;  // false for NaN
}

// A wide bucket without a finite minimum holds nothing to draw, so it does not count.
bool has_wide_bucket(const BucketEnvelopes& e) {
  for (std::size_t b = 0; b < e.wide.size(); ++b) {
    if (e.wide[b] != 0 && std::isfinite(e.env_min[b])) return true;
  }
  return false;
}

}  // namespace

void mark_interpolation_anchors(std::span<SmoothedSeries> rows) {
  for (auto& r : rows) {
    const std::size_t n =
        std::min({r.x.size(), r.values.size(), r.kinds.size(), r.change_marks.size()});
    std::size_t o = 0;
    while (o < n && !(r.change_marks[o] != mark_held && shown_or_raw(r, o))) ++o;
    if (o == n) continue;
    const std::size_t anchor = interpolation_anchor(
        o, [&](std::size_t i) { return std::isfinite(r.values[i]); },
        [&](std::size_t i) { return shown_or_raw(r, i); });
    // Every point before o that is shown or raw is held, so only a held mark is overwritten. With
    // values shown at 0 to 3 and o = 4, the anchor is 3; an anchor equal to o means there is none.
    if (anchor < o) r.change_marks[anchor] = mark_may_change;
  }
}

std::uint64_t candidate_delta_column(std::span<const SmoothedSeries> rows, const ChartPlan& plan,
                                     const BucketEnvelopes* new_envelopes) {
  return candidate_delta_column(row_facts(rows), plan, new_envelopes);
}

std::uint64_t candidate_delta_column(std::span<const RowFacts> rows, const ChartPlan& plan,
                                     const BucketEnvelopes* new_envelopes) {
  std::vector<std::span<const double>> new_x;
  std::vector<std::span<const std::uint8_t>> marks;
  std::vector<bool> held;
  for (const auto& r : rows) {
    new_x.emplace_back(r.x);
    marks.emplace_back(r.change_marks);
    held.push_back(std::any_of(r.change_marks.begin(), r.change_marks.end(),
                               [](std::uint8_t m) { return m != mark_new; }));
  }
  const auto old = x_values_as_of_frontier(rows);
  std::vector<std::span<const double>> old_x;
  // Without a new point the client's layout is this one: plan it once.
  bool same_x = true;
  for (std::size_t i = 0; i < old.size(); ++i) {
    old_x.push_back(old[i].values());
    same_x = same_x && old_x[i].size() == new_x[i].size();
  }
  const auto new_range = x_extent(new_x);
  const auto old_range = same_x ? new_range : x_extent(old_x);
  // Rows without any x give (+inf, -inf), which leaves no column to keep.
  if (!finite_extent(new_range) || !finite_extent(old_range)) return 0;

  const auto new_grid = plan_dense_step_grid(new_x, plan, new_range.first, new_range.second);
  if (same_x && new_grid) return first_changed_grid_column(*new_grid, new_x, marks, held);
  const auto old_grid =
      same_x ? std::nullopt : plan_dense_step_grid(old_x, plan, old_range.first, old_range.second);
  if (new_grid && old_grid) return first_changed_grid_column(*old_grid, new_x, marks, held);
  // One layout is dense and the other bucketed, so their column indices do not correspond.
  if (new_grid || old_grid) return 0;

  const BucketSpec new_spec = plan_log_buckets(new_x, plan, new_range.first, new_range.second);
  const BucketSpec old_spec =
      same_x ? new_spec : plan_log_buckets(old_x, plan, old_range.first, old_range.second);
  if (!same_bucket_spec(new_spec, old_spec)) return 0;
  const bool reuse = new_envelopes != nullptr && same_bucket_spec(new_envelopes->spec, new_spec);
  // The optionals own what new_env and old_env refer to, so they must live until the return; with
  // same_x, old_env is simply new_env.
  const std::optional<BucketEnvelopes> new_own =
      reuse ? std::nullopt : std::optional(bucket_envelopes(new_x, new_spec, plan.steps_axis));
  const BucketEnvelopes& new_env = reuse ? *new_envelopes : *new_own;
  const std::optional<BucketEnvelopes> old_own =
      same_x ? std::nullopt : std::optional(bucket_envelopes(old_x, old_spec, plan.steps_axis));
  const BucketEnvelopes& old_env = old_own ? *old_own : new_env;
  const bool old_wide = has_wide_bucket(old_env);
  // Without wide buckets on either side the columns are the exact x values and compare like a
  // dense grid; wide buckets on one side only force a full answer.
  if (has_wide_bucket(new_env)) {
    return old_wide ? count_unchanged_bucket_columns(old_env, new_env, new_x, marks, held) : 0;
  }
  return old_wide ? 0 : first_changed_grid_column(old_env.exact_x, new_x, marks, held);
}

std::uint64_t apply_x_gap_rule(std::uint64_t c, std::span<const SmoothedSeries> rows,
                               std::span<const double> columns) {
  return apply_x_gap_rule(c, row_facts(rows), columns);
}

std::uint64_t apply_x_gap_rule(std::uint64_t c, std::span<const RowFacts> rows,
                               std::span<const double> columns) {
  if (c == 0 || c > columns.size()) return 0;
  const std::span<const double> first_c = columns.first(c);
  // The column among the first c nearest to v; a tie goes to the earlier column.
  const auto col = [&](double v) -> std::uint64_t {
    // With columns 10, 20, 40 and v = 30, k is 2 and both distances are 10, so the tie gives
    // column 1; v = 31 gives column 2.
    const auto k = static_cast<std::uint64_t>(std::lower_bound(first_c.begin(), first_c.end(), v) -
                                              first_c.begin());
    if (k == 0) return 0;
    if (k == c) return c - 1;
    return first_c[k] - v < v - first_c[k - 1] ? k : k - 1;
  };
  std::uint64_t from_col = c;
  for (const auto& r : rows) {
    if (r.old_point_count == 0 || r.xnan_count == 0 || r.x.empty()) continue;
    const double x0 = r.x.front();
    double c0 = std::numeric_limits<double>::infinity();
    // c0 becomes the row's first x that is not new, and stays infinite when all are new.
    for (std::size_t i = 0; i < r.x.size() && i < r.change_marks.size(); ++i) {
      if (r.change_marks[i] != mark_new) {
        c0 = r.x[i];
        break;
      }
    }
    if (!std::isfinite(x0) || std::isnan(c0) || x0 > c0) return 0;
    const bool flagged = std::isfinite(c0) && r.old_point_dropped;
    const std::uint64_t at_x0 = col(x0);
    // col sees only the first c columns, so a match on the last of them may come from the cut.
    // With columns 10, 20, 30, c = 2, x0 = 19 and c0 = 28, both map to column 1 although 28 is
    // nearer to 30; the row is not skipped and the start moves to 1.
    if (flagged && col(c0) == at_x0 &&
        (at_x0 + 1 < c || c == columns.size() || first_c[at_x0] >= c0)) {
      continue;
    }
    from_col = std::min(from_col, at_x0);
  }
  return from_col;
}

}  // namespace nolt_server::chart
