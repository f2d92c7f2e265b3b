// Where a delta answer may start: the held point that anchors the interpolation towards the
// first changed point, the first column that the layouts before and after the client's frontier
// share untouched (the candidate), and the x-gap rule that moves the start before the columns
// near a row's dropped points. A column below the answer's start is never resent, so every rule
// here errs towards an earlier column.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nolt-server/src/chart/bucket_envelopes.h"
#include "nolt-server/src/chart/chart_plan.h"
#include "nolt-server/src/chart/row_facts.h"
#include "nolt-server/src/chart/smoothed_series.h"

namespace nolt_server::chart {

// Smoothed charts only: per row with shown values, marks 1 on the held point the interpolation
// towards the row's first changed point starts from.
void mark_interpolation_anchors(std::span<SmoothedSeries> rows);

// The anchor of one row whose first changed point that shows a value or has a finite raw one
// is o: before o, the last point showing a value when two or more do, else the first that shows
// a value or has a finite raw one; o when there is none.
template <typename Shown, typename ShownOrRaw>
std::size_t interpolation_anchor(std::size_t o, Shown shown, ShownOrRaw shown_or_raw) {
  std::size_t last_shown = o;
  for (std::size_t i = o; i-- > 0;) {
    if (!shown(i)) continue;
    if (last_shown != o) return last_shown;  // a second shown value before it
    last_shown = i;
  }
  for (std::size_t i = 0; i < o; ++i) {
    if (shown_or_raw(i)) return i;
  }
  return o;
}

// The number of leading columns no changed point touches, from the layouts of the new points and
// of the points as of the frontier; 0 when the layouts differ.
// new_envelopes: those the assembly built from the rows' x, if it bucketed; reused when their
// spec is the one planned here.
std::uint64_t candidate_delta_column(std::span<const RowFacts> rows, const ChartPlan& plan,
                                     const BucketEnvelopes* new_envelopes = nullptr);
std::uint64_t candidate_delta_column(std::span<const SmoothedSeries> rows, const ChartPlan& plan,
                                     const BucketEnvelopes* new_envelopes = nullptr);

// The first column of the delta given the candidate c and the chart's column x values; 0 for a
// full answer.
std::uint64_t apply_x_gap_rule(std::uint64_t c, std::span<const RowFacts> rows,
                               std::span<const double> columns);
std::uint64_t apply_x_gap_rule(std::uint64_t c, std::span<const SmoothedSeries> rows,
                               std::span<const double> columns);

}  // namespace nolt_server::chart
