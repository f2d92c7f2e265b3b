#include "chart/prepare_assemble.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "chart/assemble.h"
#include "chart/prepare_groups.h"
#include "chart/row_buffers.h"
#include "chart/row_views.h"

namespace nolt::chart {
namespace {

using Point = nolt_server::clickhouse::VersionedRawPoint;

// One run of equal tags of a series: where the binary searches placed its read range, its
// display range and, within it, the points it shows (after the log axis drops).
struct TagRun {
  std::size_t series = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t shown_begin = 0;
  std::size_t shown_end = 0;
  std::uint64_t drops = 0;  // display-range points dropped for a negative x on a log axis
  bool kept = false;        // some point is in the read range: the run is a group
  bool row = false;         // the group survived the tag selection
  std::string_view tag;
};

std::size_t step_bound(RawSeries raw, std::size_t begin, std::size_t end, std::int64_t step,
                       bool inclusive) {
  const auto first = raw.begin() + static_cast<std::ptrdiff_t>(begin);
  const auto last = raw.begin() + static_cast<std::ptrdiff_t>(end);
  const auto it = std::partition_point(
      first, last, [&](const Point& p) { return inclusive ? p.step <= step : p.step < step; });
  return static_cast<std::size_t>(it - raw.begin());
}

// The runs of one series, found by binary search as if it were ordered by (tag bytes, step) with
// one point per (tag, step), as the cache keeps it; run_in_order and the row walks check that
// it was. False when the tags are plainly out of order.
bool find_runs(RawSeries raw, std::size_t series, const ChartPlan& plan,
               std::vector<TagRun>& runs) {
  for (std::size_t begin = 0; begin < raw.size();) {
    const std::string& tag = raw[begin].tag;
    std::size_t end = raw.size();
    if (raw.back().tag != tag) {
      end = static_cast<std::size_t>(
          std::partition_point(raw.begin() + static_cast<std::ptrdiff_t>(begin), raw.end(),
                               [&](const Point& p) { return p.tag <= tag; }) -
          raw.begin());
    }
    if (end <= begin || (end < raw.size() && !(tag < raw[end].tag))) return false;
    TagRun run{.series = series, .begin = begin, .end = end, .tag = tag};
    const std::size_t read_begin = step_bound(raw, begin, end, plan.read_step_min, false);
    const std::size_t read_end = step_bound(raw, read_begin, end, plan.read_step_max, true);
    run.kept = read_begin < read_end;
    const std::size_t shown_begin = step_bound(raw, read_begin, read_end, plan.step_min, false);
    run.shown_end = step_bound(raw, shown_begin, read_end, plan.step_max, true);
    run.shown_begin =
        plan.log_buckets ? step_bound(raw, shown_begin, run.shown_end, 0, false) : shown_begin;
    run.drops = run.shown_begin - shown_begin;
    runs.push_back(run);
    begin = end;
  }
  return true;
}

// Every point of the run carries its tag and the steps rise, apart from the shown points of a
// row, which its walk checks against first_step + i.
bool run_in_order(RawSeries raw, const TagRun& run) {
  bool have = false;
  std::int64_t previous = 0;
  for (std::size_t i = run.begin; i < run.end; ++i) {
    if (run.row && i == run.shown_begin && run.shown_begin < run.shown_end) {
      i = run.shown_end - 1;
      const std::int64_t first = raw[run.shown_begin].step;
      if (have && !(previous < first)) return false;
      // The walk checks every shown step; the last one is first + count - 1.
      previous = first + static_cast<std::int64_t>(run.shown_end - run.shown_begin - 1);
      have = true;
      continue;
    }
    const Point& p = raw[i];
    if (std::string_view(p.tag) != run.tag || (have && !(previous < p.step))) return false;
    previous = p.step;
    have = true;
  }
  return true;
}

// The shown steps of a row are first..first + count - 1.
bool contiguous(RawSeries raw, const TagRun& run) {
  if (run.shown_begin == run.shown_end) return true;
  std::int64_t span = 0;
  if (__builtin_sub_overflow(raw[run.shown_end - 1].step, raw[run.shown_begin].step, &span)) {
    return false;
  }
  return span >= 0 && static_cast<std::uint64_t>(span) == run.shown_end - run.shown_begin - 1;
}

// The chart read in place, or none when this chart or its points do not allow it.
std::optional<nolt::chart_delta::ComputedChart> chart_in_place(const nolt::ChartRequest& request,
                                                               const ChartPlan& plan,
                                                               std::span<const RawSeries> raw) {
  const std::size_t count = std::min<std::size_t>(request.y_series_size(), raw.size());
  std::vector<TagRun> runs;
  std::vector<TagRun> series_groups;
  std::vector<std::size_t> rows;  // indexes into runs, in row order
  for (std::size_t s = 0; s < count; ++s) {
    const std::size_t first_run = runs.size();
    if (!find_runs(raw[s], s, plan, runs)) return std::nullopt;
    series_groups.clear();
    for (std::size_t r = first_run; r < runs.size(); ++r) {
      if (runs[r].kept) series_groups.push_back(runs[r]);
    }
    // A refusal is the general path's to give.
    if (choose_shown_groups(series_groups, request.y_series(static_cast<int>(s)))) {
      return std::nullopt;
    }
    // The selection keeps group order, so the survivors are found again in one forward walk.
    std::size_t r = first_run;
    for (const TagRun& g : series_groups) {
      while (runs[r].begin != g.begin) ++r;
      runs[r].row = true;
      rows.push_back(r);
    }
  }

  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t hi = std::numeric_limits<std::int64_t>::min();
  std::uint64_t shown = 0;
  for (const std::size_t r : rows) {
    const TagRun& run = runs[r];
    if (!contiguous(raw[run.series], run)) return std::nullopt;
    if (run.shown_begin == run.shown_end) continue;
    lo = std::min(lo, raw[run.series][run.shown_begin].step);
    hi = std::max(hi, raw[run.series][run.shown_end - 1].step);
    shown += run.shown_end - run.shown_begin;
  }
  for (const TagRun& run : runs) {
    if (!run_in_order(raw[run.series], run)) return std::nullopt;
  }

  // The rows' x are windows of one ascending sequence of steps, no longer than the rows are.
  std::vector<double> steps;
  if (shown > 0) {
    std::uint64_t width = 0;
    if (__builtin_sub_overflow(hi, lo, &width) || width >= shown) return std::nullopt;
    steps.resize(width + 1);
    for (std::size_t k = 0; k < steps.size(); ++k) {
      steps[k] = static_cast<double>(lo + static_cast<std::int64_t>(k));
    }
  }
  std::vector<double> gaps(rows.size());
  std::vector<CachedRowView> views;
  views.reserve(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const TagRun& run = runs[rows[k]];
    const RawSeries points = raw[run.series];
    CachedRowView view;
    view.tag = run.tag;
    const std::size_t n = run.shown_end - run.shown_begin;
    if (n > 0) {
      view.points = &points[run.shown_begin];
      view.first_step = points[run.shown_begin].step;
      view.x_values =
          std::span<const double>(steps).subspan(static_cast<std::size_t>(view.first_step - lo), n);
      // Points dropped for their x leave a gap marker at the row's first x.
      if (run.drops > 0) {
        gaps[k] = view.x_values.front();
        view.gaps = std::span<const double>(&gaps[k], 1);
      }
    }
    views.push_back(view);
  }

  auto chart = assemble_cached_rows(views, plan);
  if (!chart) return std::nullopt;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const TagRun& run = runs[rows[k]];
    const nolt::SeriesRef& ref = request.y_series(static_cast<int>(run.series));
    auto& out = chart->series[k];
    out.label = row_label(request, plan, ref, run.tag);
    out.run_id = ref.run_id();
    out.xnan_count = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(run.drops, std::numeric_limits<std::uint32_t>::max()));
  }
  return chart;
}

}  // namespace

StatusResult<nolt::chart_delta::ComputedChart> prepare_and_assemble_chart(
    const nolt::ChartRequest& request, const ChartPlan& plan, std::span<const RawSeries> raw,
    const XSeriesValues* x_values) {
  if (!plan.smoothing_active && x_values == nullptr && !plan.use_timestamp_axis) {
    if (auto chart = chart_in_place(request, plan, raw)) return std::move(*chart);
  }
  auto rows = prepare_chart_series(request, plan, raw, x_values, nullptr, false, nullptr);
  if (!rows) return std::unexpected(std::move(rows).error());
  auto chart = assemble_chart_series(rows->rows, plan);
  chart_row_buffers().give_back(rows->rows);  // the columns came from the pool: return them
  return chart;
}

}  // namespace nolt::chart
