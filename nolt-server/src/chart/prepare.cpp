/*
 * Turns the cached points of each requested series into chart rows, one per tag group. Both public
 * entry points end in prepare_rows, which tries to emit unsmoothed rows straight from the cache
 * and otherwise copies points into groups that build_row sorts, shifts, smooths and emits. The two
 * routes must give equal rows, so a change to marks, gaps or counters in one belongs in the other
 * too. Each point is marked new or held on reading, and that mark follows it into the row. Pinned
 * spacings are matched to rows by position over the whole request.
 */
#include "nolt-server/src/chart/prepare.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string_view>

#include "nolt-server/src/chart/change_marks.h"
#include "nolt-server/src/chart/numeric.h"
#include "nolt-server/src/chart/prepare_groups.h"
#include "nolt-server/src/chart/row_buffers.h"
#include "nolt-server/src/chart/row_views.h"
#include "nolt-server/src/chart/smoothing.h"

namespace nolt_server::chart {
namespace {

using RunXValues = std::unordered_map<std::int64_t, double>;

// Both ends are inclusive, and a range with lo above hi lets nothing through.
bool in_range(std::int64_t step, std::int64_t lo, std::int64_t hi) {
  return lo <= step && step <= hi;
}

// Why a point is or is not on the axis, and its x there when it is.
enum class AxisState : std::uint8_t { usable, outside, missing, unusable };
struct AxisX {
  AxisState state = AxisState::outside;
  double x = 0;
};

// Inlined: it runs once or twice for every point.
[[gnu::always_inline]] inline AxisX axis_x(const RowContext& row, std::size_t i) {
  const RowPoint& p = row.points[i];
  const ChartPlan& plan = row.plan;
  // The step range is tested first, so a point outside it is never counted as a drop, whatever its
  // x.
  if (!in_range(p.step, plan.step_min, plan.step_max)) return {AxisState::outside};
  if (row.has_x_values) {
    // A missing x differs from an unusable one: the x-series emission skips it without counting it
    // or leaving a gap.
    if (row.run_x == nullptr) return {AxisState::missing};
    const auto it = row.run_x->find(p.step);
    if (it == row.run_x->end()) return {AxisState::missing};
    const double v = it->second;
    // On log buckets an x-series value of 0 is refused, while the step or time x tested further
    // down is refused only below 0.
    if (!std::isfinite(v) || (plan.log_buckets && v <= 0)) return {AxisState::unusable, v};
    return {AxisState::usable, v};
  }
  if (plan.log_buckets && p.x < 0) return {AxisState::unusable};
  return {AxisState::usable, static_cast<double>(p.x)};
}

// The points of raw[begin, end) within the read range (and held, as of the frontier).
std::vector<RowPoint> copy_row_points(RawSeries raw, std::size_t begin, std::size_t end,
                                      const ChartPlan& plan, const SeriesFrontier* frontier,
                                      bool as_of_frontier) {
  std::vector<RowPoint> points;
  points.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const auto& p = raw[i];
    if (!in_range(p.step, plan.read_step_min, plan.read_step_max)) continue;
    // A point inserted exactly at the watermark is held: with watermark 100, inserted_ms 100 is
    // held and 101 is new. Without a frontier every point is new, so an as-of-frontier read then
    // yields nothing.
    const std::uint8_t mark =
        frontier == nullptr || frontier->watermark < p.inserted_ms ? mark_new : mark_held;
    if (as_of_frontier && mark == mark_new) continue;
    // x stays an integer here; build_row makes it relative later, without rounding.
    points.push_back({p.step, plan.use_timestamp_axis ? p.timestamp_ms : p.step,
                      static_cast<double>(p.value), mark});
  }
  return points;
}

std::vector<TagGroup> group_points(RawSeries raw, const ChartPlan& plan,
                                   const SeriesFrontier* frontier, bool as_of_frontier) {
  std::vector<TagGroup> groups;
  for (std::size_t begin = 0; begin < raw.size();) {
    // One run of equal tags; its length bounds the group's size.
    std::size_t end = begin + 1;
    while (end < raw.size() && raw[end].tag == raw[begin].tag) ++end;
    std::vector<RowPoint> points = copy_row_points(raw, begin, end, plan, frontier, as_of_frontier);
    if (!points.empty()) {
      // A run with every point skipped opens no group: the runs around it join when their tags
      // match, as points do.
      if (!groups.empty() && groups.back().tag == raw[begin].tag) {
        // Points are appended in the order they were read, so a joined group is not necessarily
        // ordered by step.
        groups.back().points.insert(groups.back().points.end(), points.begin(), points.end());
      } else {
        groups.push_back({raw[begin].tag, std::move(points), std::nullopt});
      }
    }
    begin = end;
  }
  return groups;
}

// Holds references and borrowed pointers into prepare_rows and its arguments, so it must not
// outlive the series being handled there.
struct RowInputs {
  const nolt::ChartRequest& request;
  const ChartPlan& plan;
  const SmoothingParams& params;
  const XSeriesValues* x_values;
  const RunXValues* run_x;
  bool restart_marks;  // a frontier list was given and this is not the rebuild
};

[[gnu::always_inline]] inline void emit_point(SmoothedSeries& out, const RowPoint& p, double x,
                                              double value, bool keep_raw) {
  out.x.push_back(x);
  out.values.push_back(value);
  // raw_values is filled for every point of a row or for none, so its length is either that of x
  // or 0.
  if (keep_raw) out.raw_values.push_back(canonical(p.y));
  // The kind comes from the raw y, even when the value shown is a smoothed one.
  out.kinds.push_back(value_kind(p.y));
  out.change_marks.push_back(p.mark);
}

void count_drop(SmoothedSeries& out) {
  // The counter stops at its maximum instead of wrapping to a small number.
  if (out.xnan_count < std::numeric_limits<std::uint32_t>::max()) ++out.xnan_count;
}

// Without smoothing or an x series a row is emitted from the cached points in one pass, with
// no per-point copy in between; the result is that of group_points and build_row. The points of
// a tag that are out of timestamp order on the time axis are left to the general path, which
// sorts them (the row comes back empty, with the points copied).
struct DirectRun {
  std::size_t end = 0;  // the first point of the next tag
  bool kept = false;    // some point passed the read range and the frontier
};

// Emitted points wait in a block on the stack and join the row's columns a block at a time: a
// push_back into each column would reload the columns' ends after every byte store.
struct EmitBlock {
  // A row of 1100 emitted points is flushed at 512 and again at 1024, and the last 76 wait for the
  // flush after the loop.
  static constexpr std::size_t capacity = 512;
  double x[capacity];
  double values[capacity];
  std::uint8_t kinds[capacity];
  std::uint8_t marks[capacity];
  std::size_t n = 0;

  void flush(SmoothedSeries& out) {
    out.x.insert(out.x.end(), x, x + n);
    out.values.insert(out.values.end(), values, values + n);
    out.kinds.insert(out.kinds.end(), kinds, kinds + n);
    out.change_marks.insert(out.change_marks.end(), marks, marks + n);
    n = 0;
  }
};

// The end of the run of `tag` from begin when the series is ordered by tag, as the cache keeps
// it; only a capacity hint otherwise.
std::size_t run_end_hint(RawSeries raw, std::size_t begin) {
  const std::string& tag = raw[begin].tag;
  // When the last point has this tag, an ordered series has no other tag after it, which saves the
  // binary search.
  if (raw.back().tag == tag) return raw.size();
  return static_cast<std::size_t>(
      std::partition_point(raw.begin() + static_cast<std::ptrdiff_t>(begin), raw.end(),
                           [&](const auto& p) { return p.tag <= tag; }) -
      raw.begin());
}

// Leaves group.row set on success. When timestamps step backwards it sets group.points instead and
// leaves row empty, which sends the group to build_row. group.tag is left to the caller.
template <bool TimeAxis>
DirectRun emit_direct_run(RawSeries raw, std::size_t begin, const ChartPlan& plan,
                          const SeriesFrontier* frontier, bool as_of_frontier, TagGroup& group) {
  const std::string& tag = raw[begin].tag;
  const std::size_t hint = std::max(run_end_hint(raw, begin), begin + 1) - begin;
  SmoothedSeries out;
  chart_row_buffers().reserve(out, hint, false);
  // With no frontier this value is never compared, because no_frontier decides the mark first; it
  // only avoids reading through a null pointer.
  const std::int64_t watermark =
      frontier == nullptr ? std::numeric_limits<std::int64_t>::max() : frontier->watermark;
  const bool no_frontier = frontier == nullptr;
  bool kept = false;
  bool dropped = false;
  bool in_order = true;
  std::uint64_t old_points = 0;
  std::int64_t first = 0;
  std::int64_t previous = std::numeric_limits<std::int64_t>::min();
  EmitBlock block;
  std::size_t i = begin;
  for (; i < raw.size(); ++i) {
    const auto& p = raw[i];
    if (p.tag != tag) break;
    if (!in_range(p.step, plan.read_step_min, plan.read_step_max)) continue;
    const std::uint8_t mark = no_frontier || watermark < p.inserted_ms ? mark_new : mark_held;
    if (as_of_frontier && mark == mark_new) continue;
    std::int64_t x = TimeAxis ? p.timestamp_ms : p.step;
    if constexpr (TimeAxis) {
      // Equal timestamps count as ordered: 10, 20, 20 passes and 10, 20, 15 stops. Ties keep their
      // read order, as they do under the stable sort in build_row.
      if (x < previous) {
        in_order = false;
        break;
      }
      previous = x;
    }
    // The origin of relative x is the first point read, even if it lies outside the shown step
    // range. With steps 3 and 10 read and step_min 5, step 10 is emitted at x 7.
    if (!kept) first = x;
    kept = true;
    // Set before the step range is tested, so a held point that is not shown still counts as an
    // old point of the row.
    if (mark != mark_new) out.has_old_points = true;
    if (plan.relative_time) x = saturating_sub(x, first);
    if (!in_range(p.step, plan.step_min, plan.step_max)) continue;
    // Tested on the shifted x, the same value that axis_x sees on the general path.
    if (plan.log_buckets && x < 0) {
      count_drop(out);
      dropped = true;
      if (mark != mark_new) out.old_point_dropped = true;
      continue;
    }
    const double y = static_cast<double>(p.value);
    const std::size_t k = block.n++;
    block.x[k] = static_cast<double>(x);
    block.values[k] = canonical(y);
    block.kinds[k] = value_kind(y);
    block.marks[k] = mark;
    old_points += mark != mark_new ? 1 : 0;
    // The block must be emptied as soon as it is full, or the next point would be written past its
    // arrays.
    if (block.n == EmitBlock::capacity) block.flush(out);
  }
  // Everything emitted so far is discarded and the whole run is copied again from begin. The run
  // counts as kept because an earlier point must have passed the filters for the order to break.
  if (!in_order) {
    std::size_t end = i;
    while (end < raw.size() && raw[end].tag == tag) ++end;
    group.points = copy_row_points(raw, begin, end, plan, frontier, as_of_frontier);
    return {end, true};
  }
  block.flush(out);
  out.old_point_count = old_points;
  // However many points were dropped, and wherever they were, the row gets a single gap, at its
  // first emitted x.
  if (dropped && !out.x.empty()) out.x_gap_positions.push_back(out.x.front());
  // A row with nothing usable keeps no reserved memory.
  if (out.x.empty()) {
    out.x = {};
    out.values = {};
    out.kinds = {};
    out.change_marks = {};
  }
  // The row is set even when it has no points, so a tag with points read but none shown still
  // yields a named, empty row, as in build_row.
  group.row = std::move(out);
  return {i, kept};
}

// The groups of one series with their rows emitted, or none when a tag's points come in more than
// one run (out of order): the general path joins them.
template <bool TimeAxis>
std::optional<std::vector<TagGroup>> direct_groups(RawSeries raw, const ChartPlan& plan,
                                                   const SeriesFrontier* frontier,
                                                   bool as_of_frontier) {
  std::vector<TagGroup> groups;
  for (std::size_t begin = 0; begin < raw.size();) {
    // Only the last kept group is compared. In A, B, A with every B point skipped, the second A
    // must join the first, so the general path takes over. If B was kept, both paths make three
    // groups.
    if (!groups.empty() && groups.back().tag == raw[begin].tag) return std::nullopt;
    TagGroup group;
    const DirectRun run =
        emit_direct_run<TimeAxis>(raw, begin, plan, frontier, as_of_frontier, group);
    // A run with no point kept opens no group, which matches group_points.
    if (run.kept) {
      group.tag = raw[begin].tag;
      groups.push_back(std::move(group));
    }
    begin = run.end;
  }
  return groups;
}

void emit_on_step_or_time_axis(const RowContext& row, std::span<const double> values, bool keep_raw,
                               SmoothedSeries& out) {
  bool dropped = false;
  for (std::size_t i = 0; i < row.points.size(); ++i) {
    const AxisX ax = axis_x(row, i);
    if (ax.state == AxisState::outside) continue;
    const RowPoint& p = row.points[i];
    // No x series is in play here, so the only state left is unusable: a negative x on log
    // buckets.
    if (ax.state != AxisState::usable) {
      count_drop(out);
      dropped = true;
      if (p.mark != mark_new) out.old_point_dropped = true;
      continue;
    }
    // values is indexed by the point's place in the group, not by its place in the output, so
    // skipped points do not shift it.
    emit_point(out, p, ax.x, values.empty() ? canonical(p.y) : values[i], keep_raw);
  }
  if (dropped && !out.x.empty()) out.x_gap_positions.push_back(out.x.front());
}

template <typename T>
void permute(std::vector<T>& v, const std::vector<std::size_t>& order) {
  // raw_values may be empty while order has an entry per emitted point; indexing it would read out
  // of bounds.
  if (v.empty()) return;
  std::vector<T> sorted;
  sorted.reserve(v.size());
  for (std::size_t i : order) sorted.push_back(v[i]);
  v = std::move(sorted);
}

void emit_on_x_series_axis(const RowContext& row, std::span<const double> values, bool keep_raw,
                           SmoothedSeries& out) {
  // Without x values for the run every point in range would be missing, so the row stays empty and
  // no drop is counted.
  if (row.run_x == nullptr) return;
  bool leading_drop = false;
  for (std::size_t i = 0; i < row.points.size(); ++i) {
    const AxisX ax = axis_x(row, i);
    if (ax.state == AxisState::outside || ax.state == AxisState::missing) continue;
    if (ax.state == AxisState::unusable) {
      count_drop(out);
      if (out.x.empty()) {
        leading_drop = true;
      } else {
        // The gap is put at the last x emitted in point order, before sorting. For x values 5,
        // NaN, 2 it lies at 5, although the sorted row reads 2, 5. A NaN ahead of the first usable
        // point is held back until that point's x is known.
        out.x_gap_positions.push_back(out.x.back());
      }
      continue;
    }
    const RowPoint& p = row.points[i];
    emit_point(out, p, ax.x, values.empty() ? canonical(p.y) : values[i], keep_raw);
  }
  if (leading_drop && !out.x.empty()) out.x_gap_positions.push_back(out.x.front());
  // Total order, so -0 and +0 land the same way whatever the input order.
  auto& gaps = out.x_gap_positions;
  std::sort(gaps.begin(), gaps.end(), total_order_less);
  // unique compares with ==, so -0 and +0 merge into one gap, and the sort has put -0 first, so
  // that is the one kept.
  gaps.erase(std::unique(gaps.begin(), gaps.end()), gaps.end());
  std::vector<std::size_t> order(out.x.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (!std::is_sorted(out.x.begin(), out.x.end(), total_order_less)) {
    // Stability keeps points with the same x in their point order, so the result is deterministic.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return total_order_less(out.x[a], out.x[b]);
    });
    permute(out.x, order);
    permute(out.values, order);
    permute(out.raw_values, order);
    permute(out.kinds, order);
  }
  // Each mark becomes new, so change_marks needs no reordering above and build_row counts no old
  // points for such a row.
  std::fill(out.change_marks.begin(), out.change_marks.end(), mark_new);
}

void name_row(SmoothedSeries& out, std::string tag, std::uint64_t series_index,
              const RowInputs& in) {
  const nolt::SeriesRef& ref = in.request.y_series(static_cast<int>(series_index));
  // The tag is moved first and then read back from out.tag for the label; the parameter is no
  // longer usable after this.
  out.tag = std::move(tag);
  out.series_index = series_index;
  out.label = row_label(in.request, in.plan, ref, out.tag);
  out.run_id = ref.run_id();
}

nolt::StatusResult<SmoothedSeries> build_row(TagGroup&& group, std::uint64_t series_index,
                                             const RowInputs& in, const PinnedSpacing* pin) {
  const ChartPlan& plan = in.plan;
  std::vector<RowPoint>& points = group.points;
  if (plan.use_timestamp_axis) {
    // Must come before the relative shift, which takes the front point as its origin; on the time
    // axis that makes the earliest timestamp 0 and leaves no x negative.
    std::stable_sort(points.begin(), points.end(),
                     [](const RowPoint& a, const RowPoint& b) { return a.x < b.x; });
  }
  if (plan.relative_time && !points.empty()) {
    const std::int64_t first = points.front().x;
    // Saturates because the difference of two extreme 64-bit values would overflow, which is
    // undefined for signed integers.
    for (auto& p : points) p.x = saturating_sub(p.x, first);
  }
  // The context views points rather than copying them, so the marks written back after smoothing
  // are the ones emitted.
  const RowContext row{points, plan, in.x_values != nullptr, in.run_x};
  bool any_usable = false;
  bool smoothed = false;
  for (std::size_t i = 0; i < points.size() && !smoothed; ++i) {
    if (!point_usable_on_axis(row, i)) continue;
    any_usable = true;
    // Smoothing needs at least one point that is both usable and finite. A row whose usable points
    // are all NaN or infinite is shown unsmoothed. The loop can stop at the first such point
    // because any_usable is set by then too.
    smoothed = plan.smoothing_active && std::isfinite(points[i].y);
  }

  SmoothedSeries out;
  name_row(out, std::move(group.tag), series_index, in);

  std::vector<double> values;
  if (smoothed) {
    // All points read go into the smoother, even those outside the shown step range, so values
    // near the edge can draw on them. Emission cuts the row afterwards, and values[i] still
    // belongs to points[i].
    std::vector<double> x(points.size());
    std::vector<double> y(points.size());
    std::vector<std::uint8_t> marks(points.size());
    bool has_new = false;
    bool has_held = false;
    for (std::size_t i = 0; i < points.size(); ++i) {
      x[i] = static_cast<double>(points[i].x);
      y[i] = points[i].y;
      marks[i] = points[i].mark;
      has_new = has_new || marks[i] == mark_new;
      has_held = has_held || marks[i] == mark_held;
    }
    // A pinned spacing replaces the planned one, since planning again from a different set of
    // points could choose another.
    out.spacing =
        pin != nullptr ? pin->spacing : plan_spacing(plan.algorithm, plan.use_timestamp_axis, x);
    // The pass is skipped when the points are all new or all held, since then there is no new
    // point beside a held one.
    if (!in.request.has_x_series() && plan.influence_radius > 0 &&
        out.spacing.mode != SpacingMode::Plain && has_new && has_held) {
      mark_influenced_points(marks, x, plan.influence_radius, out.spacing);
    }
    if (in.restart_marks) mark_restarted_points(marks, plan.algorithm, out.spacing, in.params);
    // Emission and the counts below read the mark from the point, so changed marks have to be
    // written back before either runs.
    for (std::size_t i = 0; i < points.size(); ++i) points[i].mark = marks[i];
    auto smoothed_values = smooth_series(plan.algorithm, in.params, out.spacing, x, y);
    if (!smoothed_values) {
      return std::unexpected(
          nolt::Status(nolt::StatusCode::internal, smoothed_values.error().message()));
    }
    values = std::move(*smoothed_values);
  }

  // An unsmoothed row shows its y: values stays empty and emission reads y itself. Rows with
  // nothing usable emit nothing; their drops are counted all the same.
  const std::size_t n = any_usable ? points.size() : 0;
  chart_row_buffers().reserve(out, n, plan.smoothing_active);
  if (in.x_values == nullptr) {
    emit_on_step_or_time_axis(row, values, plan.smoothing_active, out);
  } else {
    emit_on_x_series_axis(row, values, plan.smoothing_active, out);
  }
  // This counts only emitted points, while has_old_points looks at every point read. With three
  // held points of which one is in the step range, the count is 1. Any mark other than new counts
  // as old.
  for (std::uint8_t m : out.change_marks) out.old_point_count += m != mark_new ? 1 : 0;
  out.has_old_points = std::any_of(points.begin(), points.end(),
                                   [](const RowPoint& p) { return p.mark != mark_new; });
  return out;
}

}  // namespace

// Shares axis_x with the emission, so a row for which this is false at every point would emit
// nothing.
bool point_usable_on_axis(const RowContext& row, std::size_t i) {
  return axis_x(row, i).state == AxisState::usable;
}

void retain_listed_tags(std::vector<TagGroup>& groups, const nolt::SeriesRef& ref) {
  retain_listed_groups(groups, ref);
}

std::string row_label(const nolt::ChartRequest& request, const ChartPlan& plan,
                      const nolt::SeriesRef& ref, std::string_view tag_view) {
  const std::string& run = ref.run_id();
  const std::string& metric = ref.metric_name();
  const std::string tag(tag_view);
  if (!tag.empty()) {
    // The label holds only what tells rows apart. For run r1, metric loss and tag train, a single
    // series gives train, a shared metric gives r1/train, a shared run gives loss_train, and
    // otherwise it is r1/loss_train.
    if (request.y_series_size() == 1 || (plan.same_run && plan.same_metric)) return tag;
    if (plan.same_metric) return run + "/" + tag;
    if (plan.same_run) return metric + "_" + tag;
    return run + "/" + metric + "_" + tag;
  }
  // The metric is tested first, so an untagged row whose run and metric are both shared is
  // labelled with its run.
  if (plan.same_metric) return run;
  if (plan.same_run) return metric;
  return run + "/" + metric;
}

std::vector<OldXValues> x_values_as_of_frontier(std::span<const SmoothedSeries> rows) {
  // The facts are temporary, but the views returned point into the rows' own x, so the rows must
  // stay alive and unmodified while the result is used.
  return x_values_as_of_frontier(row_facts(rows));
}

std::vector<OldXValues> x_values_as_of_frontier(std::span<const RowFacts> rows) {
  std::vector<OldXValues> out;
  out.reserve(rows.size());
  for (const RowFacts& s : rows) {
    // Guards against columns of different lengths; entries beyond the shorter one are ignored.
    const std::size_t n = std::min(s.x.size(), s.change_marks.size());
    const auto marks = s.change_marks.first(n);
    std::size_t first_new = skip_marks(marks, 0, mark_held);
    // A mark that is neither held nor new still belongs to the client's points, so the search
    // steps over it and goes on to the first new one.
    while (first_new < n && marks[first_new] != mark_new) {
      first_new = skip_marks(marks, first_new + 1, mark_held);
    }
    const std::size_t k = skip_marks(marks, first_new, mark_new);
    // The new points form a tail when their first run reaches the end. Held, held, new, new gives
    // a view of the first two x. Held, new, held breaks the tail, so x[0] and x[2] are copied. A
    // row with no new point is viewed whole.
    if (k == n) {
      out.emplace_back(s.x.first(first_new));
      continue;
    }
    std::vector<double> held;
    for (std::size_t i = 0; i < n; ++i) {
      if (marks[i] != mark_new) held.push_back(s.x[i]);
    }
    out.emplace_back(std::move(held));
  }
  return out;
}

namespace {

nolt::StatusResult<PreparedSeries> prepare_rows(
    const nolt::ChartRequest& request, const ChartPlan& plan, std::span<const RawSeries> raw,
    const XSeriesValues* x_values, const std::vector<SeriesFrontier>* frontiers,
    bool as_of_frontier, const std::vector<PinnedSpacing>* pinned, bool one_pass) {
  const SmoothingParams params = smoothing_params(plan);
  PreparedSeries out;
  std::size_t row_count = 0;
  // Series without raw points, or raw points without a series, are left out rather than read past
  // the end.
  const std::size_t count = std::min<std::size_t>(request.y_series_size(), raw.size());
  for (std::size_t s = 0; s < count; ++s) {
    const nolt::SeriesRef& ref = request.y_series(static_cast<int>(s));
    const SeriesFrontier* frontier = nullptr;
    // A frontier marked absent is treated like none at all, so the series' points are all new.
    if (frontiers != nullptr && s < frontiers->size() && (*frontiers)[s].present) {
      frontier = &(*frontiers)[s];
    }
    std::optional<std::vector<TagGroup>> direct;
    // Smoothing needs the whole row before the first value can be emitted, and an x series may
    // need sorting, so neither can go in one pass. An empty result from direct_groups falls back
    // to group_points.
    if (one_pass && !plan.smoothing_active && x_values == nullptr) {
      direct = plan.use_timestamp_axis
                   ? direct_groups<true>(raw[s], plan, frontier, as_of_frontier)
                   : direct_groups<false>(raw[s], plan, frontier, as_of_frontier);
    }
    std::vector<TagGroup> groups =
        direct ? std::move(*direct) : group_points(raw[s], plan, frontier, as_of_frontier);
    if (groups.empty()) continue;
    // Runs before any row is built and also after a misfit, so a refused series fails the call
    // whichever series came first.
    if (auto refused = choose_shown_groups(groups, ref)) return std::unexpected(*refused);
    // After a misfit only the tag limit is still checked: it fails the call either way.
    if (!out.matched) continue;
    const RunXValues* run_x = nullptr;
    if (x_values != nullptr) {
      const auto it = x_values->find(ref.run_id());
      // A run without x values leaves run_x null while x_values is set; axis_x tells this case
      // apart from a request with no x series.
      if (it != x_values->end()) run_x = &it->second;
    }
    const RowInputs in{request,  plan,  params,
                       x_values, run_x, frontiers != nullptr && !as_of_frontier};
    for (TagGroup& g : groups) {
      const PinnedSpacing* pin = nullptr;
      if (pinned != nullptr) {
        // Pins are matched by position: row k needs the tag and series index of pin k. The tag has
        // to be compared before it is moved into the row.
        if (row_count >= pinned->size() || (*pinned)[row_count].tag != g.tag ||
            (*pinned)[row_count].series_index != s) {
          // One mismatch discards every row built so far, including those of earlier series.
          out.matched = false;
          out.rows.clear();
          break;
        }
        pin = &(*pinned)[row_count];
      }
      // Counts rows over all series, which makes it both the index of the next pin and the total
      // compared at the end.
      ++row_count;
      // A row emitted in one pass lacks only its names. Its pin was checked above but is not used,
      // since nothing is smoothed.
      if (g.row) {
        name_row(*g.row, std::move(g.tag), s, in);
        out.rows.push_back(std::move(*g.row));
        continue;
      }
      auto row = NOLT_TRY(build_row(std::move(g), s, in, pin));
      out.rows.push_back(std::move(row));
    }
  }
  // The loop catches a row without a pin; this catches pins left over, such as three pins for two
  // rows.
  if (pinned != nullptr && out.matched && row_count != pinned->size()) {
    out.matched = false;
    out.rows.clear();
  }
  return out;
}

}  // namespace

nolt::StatusResult<PreparedSeries> prepare_chart_series(
    const nolt::ChartRequest& request, const ChartPlan& plan, std::span<const RawSeries> raw,
    const XSeriesValues* x_values, const std::vector<SeriesFrontier>* frontiers,
    bool as_of_frontier, const std::vector<PinnedSpacing>* pinned) {
  return prepare_rows(request, plan, raw, x_values, frontiers, as_of_frontier, pinned, true);
}

nolt::StatusResult<PreparedSeries> prepare_chart_series_copying(
    const nolt::ChartRequest& request, const ChartPlan& plan, std::span<const RawSeries> raw,
    const XSeriesValues* x_values, const std::vector<SeriesFrontier>* frontiers,
    bool as_of_frontier, const std::vector<PinnedSpacing>* pinned) {
  // With one_pass false every group comes from group_points and every row from build_row, whatever
  // the plan says.
  return prepare_rows(request, plan, raw, x_values, frontiers, as_of_frontier, pinned, false);
}

}  // namespace nolt_server::chart
