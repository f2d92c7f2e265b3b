/*
 * Packs per-column arrays into lists of finite values plus the runs that say which columns they
 * belong to. Both encoders check their input, take a view of the columns from start on, and pass
 * it once to append_runs for the positions and once to a collecting function for the numbers. The
 * two must agree on what counts as present, so both go by the same finite test. Where two arrays
 * share one list of runs, as lower and upper bounds do, their finite columns are first checked to
 * match.
 */
#include "nolt-server/src/chart/chart_delta.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace nolt_server::chart {

namespace {

using google::protobuf::RepeatedField;

bool finite(double v) {
  return std::isfinite(v);
}

std::span<const double> tail(const std::vector<double>& v, std::uint32_t start) {
  // The clamp makes a start past the end give an empty view, as subspan requires an offset within
  // the span. The view points into v, so v must outlive it.
  return std::span<const double>(v).subspan(std::min<std::size_t>(start, v.size()));
}

// Appends the runs of `values` to starts/lens, each start moved by `offset`.
template <typename Starts>
void append_runs(std::span<const double> values, std::uint32_t offset, Starts& starts,
                 Starts& lens) {
  bool previous_finite = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const bool f = finite(values[i]);
    // A run opens with length 0 and the line after counts its first value too. The values 1, NaN,
    // 2, 3 with offset 10 give starts 10 and 12 and lengths 1 and 2.
    if (f && !previous_finite) {
      starts.Add(static_cast<std::uint32_t>(i) + offset);
      lens.Add(0);
    }
    if (f) lens.Set(lens.size() - 1, lens.Get(lens.size() - 1) + 1);
    previous_finite = f;
  }
}

// Adapts std::vector to the calls append_runs makes.
struct VectorOut {
  std::vector<std::uint32_t>& v;
  void Add(std::uint32_t x) { v.push_back(x); }
  void Set(int i, std::uint32_t x) { v[static_cast<std::size_t>(i)] = x; }
  std::uint32_t Get(int i) const { return v[static_cast<std::size_t>(i)]; }
  int size() const { return static_cast<int>(v.size()); }
};

template <typename T, typename Field>
void append_all(const std::vector<T>& values, Field& out) {
  // Adds behind what the field already holds, so a field that is being reused has to be cleared
  // first.
  out.Add(values.begin(), values.end());
}

float narrow(double v) {
  // Only a non-finite raw value can be NaN here; it leaves as the canonical quiet NaN.
  return std::isnan(v) ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(v);
}

bool same_bits(double a, double b) {
  // Unlike ==, this tells 0.0 from -0.0 and takes two NaNs with the same bits as equal.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

nolt::Result<void> check_series(const ComputedSeries& s) {
  // append_runs casts column indices to 32 bits, so a longer series would get wrapped run starts.
  if (s.values.size() > std::numeric_limits<std::uint32_t>::max()) {
    return nolt::fail("chart series {} has more columns than column numbers", s.label);
  }
  // encode_band indexes both bounds by the columns of values with no check of its own, and relies
  // on this one.
  if (s.band_min.empty() != s.band_max.empty() ||
      (!s.band_min.empty() &&
       (s.band_min.size() < s.values.size() || s.band_max.size() < s.values.size()))) {
    return nolt::fail(
        "chart series {}: band_min and band_max must both be empty or at least as long as values "
        "({}, {} and {} columns)",
        s.label, s.band_min.size(), s.band_max.size(), s.values.size());
  }
  return {};
}

void encode_markers(const ComputedSeries& s, std::uint32_t start, nolt::ChartSeries& out) {
  for (std::size_t k = 0; k < s.nan_positions.size(); ++k) {
    // Skipped markers drop out of both lists together, so index and kind stay paired by position.
    if (s.nan_positions[k] < start) continue;
    out.add_nan_indices(s.nan_positions[k]);
    out.add_nan_kinds(k < s.nan_kinds.size() ? s.nan_kinds[k]
                                             : static_cast<std::uint32_t>(NanKind::nan));
  }
}

nolt::Result<void> encode_band(const ComputedSeries& s, std::span<const double> shown,
                               std::uint32_t start, nolt::ChartSeries& out) {
  if (s.band_min.empty()) return {};
  // The same clamp as in tail, so that shown[i] and column from + i of the bounds are the same
  // column.
  const std::size_t from = std::min<std::size_t>(start, s.values.size());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Columns start out as NaN, which means no band; only those that pass the test below are filled.
  // A shown 5 with bounds 5 and 5 stays empty, while bounds 4 and 6 are kept.
  std::vector<double> lo(shown.size(), nan), hi(shown.size(), nan);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const double mn = s.band_min[from + i], mx = s.band_max[from + i];
    // A one-value bucket (both bounds equal to the shown value) carries no band.
    if (!std::isnan(mn) && (!same_bits(mn, shown[i]) || !same_bits(mx, shown[i]))) {
      lo[i] = mn;
      hi[i] = mx;
    }
    // One list of runs, built from lo, places the values of both bounds. A column finite in only
    // one of them would shift all later values of one list against the other.
    if (finite(lo[i]) != finite(hi[i])) {
      return nolt::fail("chart series {}: band bounds at column {} are not both finite ({}, {})",
                        s.label, from + i, mn, mx);
    }
  }
  append_runs(std::span<const double>(lo), start, *out.mutable_band_seg_starts(),
              *out.mutable_band_seg_lens());
  append_all(collect_finite_as_f32(lo), *out.mutable_band_min());
  append_all(collect_finite_as_f32(hi), *out.mutable_band_max());
  return {};
}

}  // namespace

std::vector<double> collect_finite_values(std::span<const double> values) {
  std::vector<double> out;
  for (double v : values) {
    if (finite(v)) out.push_back(v);
  }
  return out;
}

std::vector<float> collect_finite_as_f32(std::span<const double> values) {
  std::vector<float> out;
  for (double v : values) {
    if (finite(v)) out.push_back(static_cast<float>(v));
  }
  return out;
}

std::vector<float> collect_f32_at_finite_x(std::span<const double> a, std::span<const double> b,
                                           std::size_t start) {
  std::vector<float> out;
  for (std::size_t i = start; i < std::min(a.size(), b.size()); ++i) {
    // The test is on a, not b: a raw value that is itself not finite still takes its place, so the
    // raw list keeps in step with the shown one.
    if (finite(a[i])) out.push_back(narrow(b[i]));
  }
  return out;
}

Segments finite_segments(std::span<const double> values) {
  Segments s;
  // Both adapters refer to the vectors inside s, so append_runs fills the result directly.
  VectorOut starts{s.starts}, lens{s.lens};
  append_runs(values, 0, starts, lens);
  return s;
}

nolt::Result<void> encode_chart_x_axis(const ComputedChart& chart, std::uint32_t start,
                                       nolt::ChartResponse& answer) {
  // A start equal to the number of columns is accepted and yields empty lists: the delta of a
  // chart with nothing new.
  if (start > chart.x_values.size()) {
    return nolt::fail("chart delta from column {} is beyond the chart's {} columns", start,
                      chart.x_values.size());
  }
  const auto lo = tail(chart.xr_min, start), hi = tail(chart.xr_max, start);
  // Runs to the longer of the two arrays, a missing element counting as absent. Lengths may thus
  // differ as long as the surplus is not finite, and the runs of lo hold for hi as well.
  for (std::size_t i = 0; i < std::max(lo.size(), hi.size()); ++i) {
    const bool f_lo = i < lo.size() && finite(lo[i]), f_hi = i < hi.size() && finite(hi[i]);
    if (f_lo != f_hi) {
      return nolt::fail("chart x range at column {} is not present on both sides", start + i);
    }
  }
  // Cleared because the appends below would otherwise add to an earlier axis. This comes after the
  // checks, so a refused chart leaves the answer as it was.
  answer.clear_xr_seg_starts();
  answer.clear_xr_seg_lens();
  answer.clear_xr_min();
  answer.clear_xr_max();
  append_runs(lo, start, *answer.mutable_xr_seg_starts(), *answer.mutable_xr_seg_lens());
  append_all(collect_finite_values(lo), *answer.mutable_xr_min());
  append_all(collect_finite_values(hi), *answer.mutable_xr_max());
  return {};
}

nolt::Result<nolt::ChartSeries> encode_chart_series(const ComputedSeries& series,
                                                    std::uint32_t start) {
  NOLT_TRY(check_series(series));
  nolt::ChartSeries out;
  out.set_label(series.label);
  out.set_run_id(series.run_id);
  out.set_xnan_count(series.xnan_count);
  encode_markers(series, start, out);

  const auto shown = tail(series.values, start);
  append_runs(shown, start, *out.mutable_seg_starts(), *out.mutable_seg_lens());
  append_all(collect_finite_as_f32(shown), *out.mutable_values());
  // Gets the whole arrays and start rather than shown, since values and raw_values must be read at
  // the same column.
  append_all(collect_f32_at_finite_x(series.values, series.raw_values, start),
             *out.mutable_raw_values());
  NOLT_TRY(encode_band(series, shown, start, out));
  return out;
}

}  // namespace nolt_server::chart
