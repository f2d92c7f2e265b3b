#include "nolt-server/src/chart/prepare_assemble.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "nolt-server/src/chart/assemble.h"
#include "nolt-server/src/chart/prepare_groups.h"
#include "nolt-server/src/chart/row_buffers.h"
#include "nolt-server/src/chart/row_views.h"

namespace nolt_server::chart {
namespace {

using Point = nolt_server::clickhouse::VersionedRawPoint;

constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

// One run of equal tags of a series: where the binary searches placed its read range, its
// display range and, within it, the points it shows (after the log axis drops), and where its
// held points end.
struct TagRun {
  std::size_t series = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t read_begin = 0;
  std::size_t read_end = 0;
  std::size_t display_begin = 0;  // the display range's first point, before the log axis drops
  std::size_t shown_begin = 0;
  std::size_t shown_end = 0;
  // The points [begin, held_end) are held (inserted_ms <= watermark), the rest are not; the
  // walks check it point by point.
  std::size_t held_end = 0;
  std::int64_t watermark = i64_max;
  std::uint64_t drops = 0;  // display-range points dropped for a negative x on a log axis
  bool kept = false;        // some point is in the read range: the run is a group
  bool row = false;         // the group survived the tag selection
  std::string_view tag;

  bool held(const Point& p) const { return p.inserted_ms <= watermark; }
  // Some held point is in the read range: the run is a group of the points as of the frontier.
  bool kept_as_of_frontier() const { return read_begin < std::min(read_end, held_end); }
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
// one point per (tag, step) and its held points first, as the cache keeps it; run_in_order and
// the row walks check that it was. False when the tags are plainly out of order.
// frontier: none for a full answer (every point counts as held); else the series' own.
bool find_runs(RawSeries raw, std::size_t series, const ChartPlan& plan,
               const SeriesFrontier* frontier, bool full, std::vector<TagRun>& runs) {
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
    if (full) {
      run.held_end = end;
    } else if (frontier == nullptr) {
      // No point is held; one inserted at i64 min would pass `held` and fail the checks.
      run.held_end = begin;
      run.watermark = i64_min;
    } else {
      run.watermark = frontier->watermark;
      run.held_end = static_cast<std::size_t>(
          std::partition_point(raw.begin() + static_cast<std::ptrdiff_t>(begin),
                               raw.begin() + static_cast<std::ptrdiff_t>(end),
                               [&](const Point& p) { return run.held(p); }) -
          raw.begin());
    }
    run.read_begin = step_bound(raw, begin, end, plan.read_step_min, false);
    run.read_end = step_bound(raw, run.read_begin, end, plan.read_step_max, true);
    run.kept = run.read_begin < run.read_end;
    run.display_begin = step_bound(raw, run.read_begin, run.read_end, plan.step_min, false);
    run.shown_end = step_bound(raw, run.display_begin, run.read_end, plan.step_max, true);
    run.shown_begin = plan.log_buckets ? step_bound(raw, run.display_begin, run.shown_end, 0, false)
                                       : run.display_begin;
    run.drops = run.shown_begin - run.display_begin;
    runs.push_back(run);
    begin = end;
  }
  return true;
}

// Every point of the run carries its tag, the steps rise and the held points lead, apart from
// the shown points of a row, which its walk checks against first_step + i and the held count.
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
    if (std::string_view(p.tag) != run.tag || (have && !(previous < p.step)) ||
        run.held(p) != (i < run.held_end)) {
      return false;
    }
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

// The tag selection over the groups that `is_group` keeps, marking the survivors' runs; appends
// their indexes into runs, in row order. False when the general path must give the refusal.
template <typename IsGroup>
bool select_rows(const nolt::ChartRequest& request, std::span<TagRun> runs, IsGroup is_group,
                 bool mark, std::vector<std::size_t>& rows) {
  std::vector<TagRun> groups;
  for (std::size_t first = 0; first < runs.size();) {
    const std::size_t s = runs[first].series;
    std::size_t last = first;
    groups.clear();
    for (; last < runs.size() && runs[last].series == s; ++last) {
      if (is_group(runs[last])) groups.push_back(runs[last]);
    }
    if (choose_shown_groups(groups, request.y_series(static_cast<int>(s)))) return false;
    // The selection keeps group order, so the survivors are found again in one forward walk.
    std::size_t r = first;
    for (const TagRun& g : groups) {
      while (runs[r].begin != g.begin) ++r;
      if (mark) runs[r].row = true;
      rows.push_back(r);
    }
    first = last;
  }
  return true;
}

}  // namespace

// The runs of the chart's series, its rows and the ascending step sequence their x are
// windows of.
struct InPlaceReading {
  const nolt::ChartRequest* request = nullptr;
  const ChartPlan* plan = nullptr;
  std::span<const RawSeries> raw;
  std::vector<TagRun> runs;
  std::vector<std::size_t> rows;  // indexes into runs, in row order
  std::vector<double> steps;
  std::int64_t lo = 0;
  std::vector<std::uint8_t> marks;  // n held marks, then n new ones: rows' marks are windows
  // n held marks, a 1, then n new ones: the windows of smoothed rows whose interpolation starts
  // from their last held point.
  std::vector<std::uint8_t> anchored_marks;
  std::vector<std::vector<std::uint8_t>> own_marks;  // those of the other anchored rows
};

namespace {

// One row's window of its run's shown points: [begin, end), with `drops` points dropped before
// it and the first `held` of its points held. A smoother reads the points from read_begin on,
// those before the window included.
struct RowWindow {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t drops = 0;
  std::size_t held = 0;
  std::size_t read_begin = 0;
};

RowWindow current_window(const TagRun& run) {
  const std::size_t held_end = std::max(run.held_end, run.shown_begin);
  return {run.shown_begin, run.shown_end, run.drops,
          std::min(held_end, run.shown_end) - run.shown_begin, run.read_begin};
}

// The points the client holds: a prefix of the current window, and the held drops. The held
// points lead the run, so those a smoother reads before the window are held too.
RowWindow held_window(const TagRun& run) {
  const std::size_t end = std::clamp(run.held_end, run.shown_begin, run.shown_end);
  const std::size_t dropped_end = std::clamp(run.held_end, run.display_begin, run.shown_begin);
  return {run.shown_begin, end, dropped_end - run.display_begin, end - run.shown_begin,
          run.read_begin};
}

std::optional<InPlaceReading> read_runs(const nolt::ChartRequest& request, const ChartPlan& plan,
                                        std::span<const RawSeries> raw,
                                        const std::vector<SeriesFrontier>* frontiers) {
  InPlaceReading reading{.request = &request, .plan = &plan, .raw = raw};
  auto& runs = reading.runs;
  const std::size_t count = std::min<std::size_t>(request.y_series_size(), raw.size());
  for (std::size_t s = 0; s < count; ++s) {
    const SeriesFrontier* frontier = nullptr;
    if (frontiers != nullptr && s < frontiers->size() && (*frontiers)[s].present) {
      frontier = &(*frontiers)[s];
    }
    if (!find_runs(raw[s], s, plan, frontier, frontiers == nullptr, runs)) return std::nullopt;
  }
  if (!select_rows(
          request, runs, [](const TagRun& r) { return r.kept; }, true, reading.rows)) {
    return std::nullopt;
  }

  std::int64_t lo = i64_max;
  std::int64_t hi = i64_min;
  std::uint64_t shown = 0;
  for (const std::size_t r : reading.rows) {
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
  if (shown > 0) {
    std::uint64_t width = 0;
    if (__builtin_sub_overflow(hi, lo, &width) || width >= shown) return std::nullopt;
    reading.steps.resize(width + 1);
    for (std::size_t k = 0; k < reading.steps.size(); ++k) {
      reading.steps[k] = static_cast<double>(lo + static_cast<std::int64_t>(k));
    }
  }
  reading.lo = lo;
  return reading;
}

// The view of one row's window: a CachedRowView, or a SmoothedCachedRowView that reads from the
// window's read_begin.
template <typename View>
View window_view(const InPlaceReading& reading, const TagRun& run, const RowWindow& w,
                 double& gap) {
  const RawSeries points = reading.raw[run.series];
  View view;
  view.tag = run.tag;
  view.watermark = run.watermark;
  view.held = w.held;
  const std::size_t n = w.end - w.begin;
  if (n == 0) return view;
  if constexpr (requires { view.lead; }) {
    view.points = &points[w.read_begin];
    view.lead = w.begin - w.read_begin;
  } else {
    view.points = &points[w.begin];
  }
  view.first_step = points[w.begin].step;
  view.x_values = std::span<const double>(reading.steps)
                      .subspan(static_cast<std::size_t>(view.first_step - reading.lo), n);
  // Points dropped for their x leave a gap marker at the row's first x.
  if (w.drops > 0) {
    gap = view.x_values.front();
    view.gaps = std::span<const double>(&gap, 1);
  }
  return view;
}

// The chart of the rows' windows, named as the prepared rows are. anchors: when given, a smoothed
// chart leaves there per row the index of its interpolation anchor, or the row's size.
template <typename Window>
std::optional<ComputedChart> assemble_windows(const InPlaceReading& reading,
                                              std::span<const std::size_t> rows, Window window,
                                              std::optional<BucketEnvelopes>& envelopes,
                                              std::vector<std::size_t>* anchors = nullptr) {
  const auto& runs = reading.runs;
  std::vector<double> gaps(rows.size());
  std::vector<RowWindow> windows;
  windows.reserve(rows.size());
  for (const std::size_t r : rows) windows.push_back(window(runs[r]));

  std::optional<ComputedChart> chart;
  if (reading.plan->smoothing_active) {
    CachedSmoothing smoothing{.kind = reading.plan->algorithm,
                              .params = smoothing_params(*reading.plan)};
    if (anchors != nullptr) anchors->assign(rows.size(), std::numeric_limits<std::size_t>::max());
    std::vector<SmoothedCachedRowView> views;
    views.reserve(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      auto& view = views.emplace_back(
          window_view<SmoothedCachedRowView>(reading, runs[rows[k]], windows[k], gaps[k]));
      view.smoothing = &smoothing;
      if (anchors != nullptr) view.anchor = &(*anchors)[k];
    }
    smoothing.rows = views;
    chart = assemble_cached_rows(views, *reading.plan, envelopes);
  } else {
    std::vector<CachedRowView> views;
    views.reserve(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      views.push_back(window_view<CachedRowView>(reading, runs[rows[k]], windows[k], gaps[k]));
    }
    chart = assemble_cached_rows(views, *reading.plan, envelopes);
  }
  if (!chart) return std::nullopt;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const TagRun& run = runs[rows[k]];
    const nolt::SeriesRef& ref = reading.request->y_series(static_cast<int>(run.series));
    auto& out = chart->series[k];
    out.label = row_label(*reading.request, *reading.plan, ref, run.tag);
    out.run_id = ref.run_id();
    out.xnan_count = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(windows[k].drops, std::numeric_limits<std::uint32_t>::max()));
  }
  return chart;
}

// Unsmoothed or causally smoothed charts on the step axis: their rows are windows of the cached
// points, smoothed from the points before them.
bool reads_in_place(const ChartPlan& plan, const XSeriesValues* x_values) {
  const bool causal = plan.algorithm == nolt::Ema || plan.algorithm == nolt::Triangular;
  return (!plan.smoothing_active || causal) && !plan.pins_spacing && x_values == nullptr &&
         !plan.use_timestamp_axis;
}

}  // namespace

nolt::StatusResult<ComputedChart> prepare_and_assemble_chart(const nolt::ChartRequest& request,
                                                             const ChartPlan& plan,
                                                             std::span<const RawSeries> raw,
                                                             const XSeriesValues* x_values) {
  if (reads_in_place(plan, x_values)) {
    if (auto reading = read_runs(request, plan, raw, nullptr)) {
      std::optional<BucketEnvelopes> envelopes;
      if (auto chart = assemble_windows(*reading, reading->rows, current_window, envelopes)) {
        return std::move(*chart);
      }
    }
  }
  auto rows = NOLT_TRY(prepare_chart_series(request, plan, raw, x_values, nullptr, false, nullptr));
  auto chart = assemble_chart_series(rows.rows, plan);
  chart_row_buffers().give_back(rows.rows);  // the columns came from the pool: return them
  return chart;
}

ChartInPlace::ChartInPlace(std::unique_ptr<InPlaceReading> reading)
    : reading_(std::move(reading)) {}
ChartInPlace::ChartInPlace(ChartInPlace&&) noexcept = default;
ChartInPlace& ChartInPlace::operator=(ChartInPlace&&) noexcept = default;
ChartInPlace::~ChartInPlace() = default;

std::optional<ComputedChart> ChartInPlace::chart_as_of_frontier() const {
  std::vector<std::size_t> rows;
  // The selection reads copies: the runs' row flags stay those of the current chart.
  std::vector<TagRun> runs = reading_->runs;
  if (!select_rows(
          *reading_->request, runs, [](const TagRun& r) { return r.kept_as_of_frontier(); }, false,
          rows)) {
    return std::nullopt;
  }
  // A group only the held points show (an untagged one whose tagged runs hold nothing) was never
  // checked as a row: the rows' road reads it.
  for (const std::size_t r : rows) {
    if (!reading_->runs[r].row) return std::nullopt;
  }
  std::optional<BucketEnvelopes> envelopes;
  return assemble_windows(*reading_, rows, held_window, envelopes);
}

bool ChartInPlace::holds_every_point() const {
  return std::all_of(reading_->runs.begin(), reading_->runs.end(),
                     [](const TagRun& run) { return run.held_end == run.end; });
}

std::optional<ChartInPlace> read_chart_in_place(const nolt::ChartRequest& request,
                                                const ChartPlan& plan,
                                                std::span<const RawSeries> raw,
                                                const XSeriesValues* x_values,
                                                const std::vector<SeriesFrontier>& frontiers) {
  if (!reads_in_place(plan, x_values)) return std::nullopt;
  auto reading = read_runs(request, plan, raw, &frontiers);
  if (!reading) return std::nullopt;
  std::optional<BucketEnvelopes> envelopes;
  std::vector<std::size_t> anchors;
  auto chart = assemble_windows(*reading, reading->rows, current_window, envelopes, &anchors);
  if (!chart) return std::nullopt;

  auto owned = std::make_unique<InPlaceReading>(std::move(*reading));
  InPlaceReading& r = *owned;
  std::size_t longest = 0;
  for (const std::size_t k : r.rows) {
    longest = std::max(longest, r.runs[k].shown_end - r.runs[k].shown_begin);
  }
  r.marks.assign(2 * longest, mark_new);
  std::fill_n(r.marks.begin(), longest, mark_held);
  if (!anchors.empty()) {
    r.anchored_marks.assign(2 * longest + 1, mark_new);
    std::fill_n(r.anchored_marks.begin(), longest, mark_held);
    r.anchored_marks[longest] = mark_may_change;
    r.own_marks.reserve(r.rows.size());
  }

  // A row's marks: its held points, then its new ones, and a 1 on its interpolation anchor.
  const auto row_marks = [&](std::size_t row, const RowWindow& w) -> std::span<const std::uint8_t> {
    const std::size_t n = w.end - w.begin;
    const std::size_t anchor = anchors.empty() ? n : anchors[row];
    if (anchor >= n) return std::span<const std::uint8_t>(r.marks).subspan(longest - w.held, n);
    if (anchor + 1 == w.held) {
      return std::span<const std::uint8_t>(r.anchored_marks).subspan(longest - anchor, n);
    }
    auto& own = r.own_marks.emplace_back(n, mark_new);
    std::fill_n(own.begin(), w.held, mark_held);
    own[anchor] = mark_may_change;
    return own;
  };

  ChartInPlace out(std::move(owned));
  out.chart = std::move(*chart);
  out.envelopes = std::move(envelopes);
  out.rows.reserve(r.rows.size());
  for (std::size_t row = 0; row < r.rows.size(); ++row) {
    const TagRun& run = r.runs[r.rows[row]];
    const RowWindow w = current_window(run);
    const std::size_t n = w.end - w.begin;
    RowFacts f;
    if (n > 0) {
      const auto first = static_cast<std::size_t>(r.raw[run.series][w.begin].step - r.lo);
      f.x = std::span<const double>(r.steps).subspan(first, n);
      f.change_marks = row_marks(row, w);
    }
    f.tag = run.tag;
    f.series_index = run.series;
    f.old_point_count = w.held;
    f.xnan_count = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(run.drops, std::numeric_limits<std::uint32_t>::max()));
    f.old_point_dropped = run.drops > 0 && run.display_begin < run.held_end;
    f.has_old_points = run.kept_as_of_frontier();
    out.rows.push_back(f);
  }
  return out;
}

}  // namespace nolt_server::chart
