// Series preparation: the raw points of each requested y series become one row per tag, named,
// marked against the client's frontier, cut to the step range and the axis rules, and smoothed.
// Pure work on the chart's task. The only failure is a series with more than 64 tags; a pinned
// spacing list that does not fit the rows answers (empty, matched false) instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/core/status.h"
#include "nolt-server/src/chart/chart_plan.h"
#include "nolt-server/src/chart/row_facts.h"
#include "nolt-server/src/chart/smoothed_series.h"
#include "nolt-server/src/chart/spacing_plan.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "proto/nolt.pb.h"

namespace nolt_server::chart {

// The points of one cached series, ordered by tag (bytes), then step.
using RawSeries = std::span<const nolt_server::clickhouse::VersionedRawPoint>;

// Per run, per step, the x value of the request's x series.
using XSeriesValues = std::unordered_map<std::string, std::unordered_map<std::int64_t, double>>;

struct SeriesFrontier {
  bool present = false;
  std::int64_t watermark = 0;  // inserted_ms up to which the client holds the series
};

// The spacing a row used in an earlier pass, pinned so a rebuild smooths the same way.
struct PinnedSpacing {
  std::string tag;
  std::uint64_t series_index = 0;
  SpacingPlan spacing;
};

struct PreparedSeries {
  std::vector<SmoothedSeries> rows;
  bool matched = true;  // false only when a pinned list did not fit the rows
};

struct RowPoint {
  std::int64_t step = 0;
  std::int64_t x = 0;
  double y = 0;
  std::uint8_t mark = mark_new;
};

// What point_usable_on_axis needs of a row.
struct RowContext {
  std::span<const RowPoint> points;
  const ChartPlan& plan;
  bool has_x_values = false;  // the call was given x-series values
  const std::unordered_map<std::int64_t, double>* run_x = nullptr;  // the row's run, if present
};

bool point_usable_on_axis(const RowContext& row, std::size_t i);

struct TagGroup {
  std::string tag;
  std::vector<RowPoint> points;
  std::optional<SmoothedSeries> row;  // already emitted from the cached points, without names
};

// Keeps the groups whose tag is one of ref.tags, in group order.
void retain_listed_tags(std::vector<TagGroup>& groups, const nolt::SeriesRef& ref);

// x_values_as_of_frontier's answer for one row: a view of the row's own x when the new points
// form a tail, else a copy. Must not outlive the row it was taken from.
class OldXValues {
 public:
  explicit OldXValues(std::span<const double> borrowed) : view_(borrowed) {}
  explicit OldXValues(std::vector<double> owned)
      : owned_(std::move(owned)), view_(owned_), owns_(true) {}
  // A moved vector keeps its buffer, so the view stays valid.
  OldXValues(OldXValues&&) noexcept = default;
  OldXValues(const OldXValues&) = delete;
  OldXValues& operator=(const OldXValues&) = delete;

  std::span<const double> values() const { return view_; }
  bool borrowed() const { return !owns_; }

 private:
  std::vector<double> owned_;
  std::span<const double> view_;
  bool owns_ = false;
};

// Per row, the x of the points the client held (change mark other than 2).
std::vector<OldXValues> x_values_as_of_frontier(std::span<const RowFacts> rows);
std::vector<OldXValues> x_values_as_of_frontier(std::span<const SmoothedSeries> rows);

// raw: per requested y series, in request order. x_values: only with an x series on a step or
// value axis. frontiers, pinned: null when absent.
nolt::StatusResult<PreparedSeries> prepare_chart_series(
    const nolt::ChartRequest& request, const ChartPlan& plan, std::span<const RawSeries> raw,
    const XSeriesValues* x_values, const std::vector<SeriesFrontier>* frontiers,
    bool as_of_frontier, const std::vector<PinnedSpacing>* pinned);

// The same rows, every one built from a copy of its points (sorted on the time axis): the
// reference that the one-pass emission of unsmoothed rows is held to.
nolt::StatusResult<PreparedSeries> prepare_chart_series_copying(
    const nolt::ChartRequest& request, const ChartPlan& plan, std::span<const RawSeries> raw,
    const XSeriesValues* x_values, const std::vector<SeriesFrontier>* frontiers,
    bool as_of_frontier, const std::vector<PinnedSpacing>* pinned);

}  // namespace nolt_server::chart
