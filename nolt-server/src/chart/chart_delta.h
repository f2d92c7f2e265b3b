// The column form of chart answers: per array only the finite values travel, with the runs
// (start column, length) that place them; shown, raw and band values as 32-bit floats, x ranges
// as 64-bit floats. Every array can be cut at a start column (0 for a full answer, from_col for a
// delta); run starts and marker columns are absolute column numbers either way.
//
// The encoders only read their input. They refuse inputs whose lists would no longer line up on
// the client (a band shorter than the values, a band bound missing where the other is present, x
// ranges that are not present together, a start column beyond the chart).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/core/error.h"
#include "proto/nolt.pb.h"

namespace nolt_server::chart {

// Marker codes of nan_kinds.
enum class NanKind : std::uint32_t { nan = 1, pos_inf = 2, neg_inf = 3, nonfinite_x = 4 };

struct ComputedSeries {
  std::string label;
  std::string run_id;
  std::vector<double> values;      // per column; NaN where nothing is shown
  std::vector<double> raw_values;  // per column, or empty
  std::vector<double> band_min;    // per column, or empty (then band_max is empty too)
  std::vector<double> band_max;
  std::vector<std::uint32_t> nan_positions;  // ascending columns
  std::vector<std::uint32_t> nan_kinds;      // parallel; a missing kind counts as NaN
  std::uint32_t xnan_count = 0;
};

struct ComputedChart {
  std::vector<double> x_values;  // one per column
  std::vector<double> xr_min;    // per column; NaN where the column has no x range
  std::vector<double> xr_max;
  std::vector<ComputedSeries> series;
};

struct Segments {
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> lens;
};

// The runs of finite values, numbered from the array's first element.
Segments finite_segments(std::span<const double> values);

// The finite values of `values`, in order.
std::vector<double> collect_finite_values(std::span<const double> values);
// The finite values of `values`, in order, rounded to the nearest 32-bit float.
std::vector<float> collect_finite_as_f32(std::span<const double> values);
// b[i] as a 32-bit float for every i from `start` below both lengths where a[i] is finite: the
// raw values that travel beside the shown values a.
std::vector<float> collect_f32_at_finite_x(std::span<const double> a, std::span<const double> b,
                                           std::size_t start);

// Sets xr_seg_starts, xr_seg_lens, xr_min and xr_max of `answer` from column `start` on.
nolt::Result<void> encode_chart_x_axis(const ComputedChart& chart, std::uint32_t start,
                                       nolt::ChartResponse& answer);

// The series from column `start` on; a start past its last column leaves only its identity,
// xnan_count and the markers at or after `start`.
nolt::Result<nolt::ChartSeries> encode_chart_series(const ComputedSeries& series,
                                                    std::uint32_t start);

}  // namespace nolt_server::chart
