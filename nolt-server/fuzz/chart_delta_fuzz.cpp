// Fuzz target of the chart answers' column form: a chart of up to 40 columns with values drawn
// from the troublesome doubles (NaN, infinities, signed zeros, values that do not fit a float),
// arrays of the right length or not, and a start column, goes through encode_chart_x_axis and
// encode_chart_series. A refusal must be one of the mismatches the encoders name; an answer is
// decoded back as the client reads it (runs place the finite values at absolute columns), and must
// give every finite value from the start column on, as a 32-bit float for the series, and nothing
// else.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "nolt-server/src/chart/chart_delta.h"

namespace {

namespace chart = nolt_server::chart;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "chart delta fuzz: %s\n", what);
  std::abort();
}

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  double value() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double pool[] = {std::nan(""), inf, -inf, 0.0, -0.0, 1.0, -2.5, 1e300, 1e-300,
                           3.4028235677973366e38, 16777217.0, 0.1};
    const std::uint8_t b = u8();
    if (b < 200) return pool[b % std::size(pool)];
    double v = 0;
    for (int i = 0; i < 8; ++i) reinterpret_cast<std::uint8_t*>(&v)[i] = u8();
    return v;
  }
  // `columns` values, or a length off by one either way, or none; the selector is one byte.
  std::vector<double> array(std::size_t columns) {
    const std::uint8_t shape = u8() % 8;
    std::size_t n = shape == 0 ? 0 : shape == 1 ? columns + 1 : shape == 2 && columns ? columns - 1
                                                                                       : columns;
    std::vector<double> out(n);
    for (double& v : out) v = value();
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};



// The finite values of `runs` placed at their columns, NaN elsewhere; checks the runs' form:
// ascending, apart, non-empty, at or after `start` and within `columns`.
template <typename Starts, typename Lens, typename Values>
std::vector<double> place(const Starts& starts, const Lens& lens, const Values& values,
                          std::uint32_t start, std::size_t columns) {
  check(starts.size() == lens.size(), "run starts and lengths differ in count");
  std::vector<double> out(columns, std::nan(""));
  std::size_t next = start, k = 0;
  for (int i = 0; i < starts.size(); ++i) {
    check(lens[i] > 0, "empty run");
    check(starts[i] >= next && (i == 0 || starts[i] > next), "runs out of order or adjoining");
    check(std::size_t{starts[i]} + lens[i] <= columns, "run beyond the columns");
    for (std::uint32_t c = starts[i]; c < starts[i] + lens[i]; ++c) {
      check(k < std::size_t(values.size()), "fewer values than the runs place");
      out[c] = values[k++];
    }
    next = starts[i] + lens[i];
  }
  check(k == std::size_t(values.size()), "more values than the runs place");
  return out;
}

bool same(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  chart::ComputedChart c;
  const std::size_t columns = in.u8() % 41;
  c.x_values.resize(columns);
  for (double& v : c.x_values) v = in.value();
  c.xr_min = in.array(columns);
  c.xr_max = in.u8() & 1 ? c.xr_min : in.array(columns);
  const std::uint32_t start = in.u8() % (columns + 3);

  nolt::ChartResponse answer;
  if (auto r = chart::encode_chart_x_axis(c, start, answer); !r) {
    bool one_sided = false;
    for (std::size_t i = start; i < std::max(c.xr_min.size(), c.xr_max.size()); ++i) {
      one_sided |= (i < c.xr_min.size() && std::isfinite(c.xr_min[i])) !=
                   (i < c.xr_max.size() && std::isfinite(c.xr_max[i]));
    }
    check(start > columns || one_sided, "x axis refused a chart that lines up");
  } else {
    check(start <= columns, "x axis accepted a start beyond the chart");
    const std::size_t width = std::max(c.xr_min.size(), c.xr_max.size());
    const auto lo = place(answer.xr_seg_starts(), answer.xr_seg_lens(), answer.xr_min(), start,
                          std::max<std::size_t>(width, start));
    const auto hi = place(answer.xr_seg_starts(), answer.xr_seg_lens(), answer.xr_max(), start,
                          std::max<std::size_t>(width, start));
    for (std::size_t i = start; i < c.xr_min.size(); ++i) {
      check(std::isfinite(c.xr_min[i]) ? same(lo[i], c.xr_min[i]) : std::isnan(lo[i]),
            "x range minimum read back differs");
    }
    for (std::size_t i = start; i < c.xr_max.size(); ++i) {
      check(std::isfinite(c.xr_max[i]) ? same(hi[i], c.xr_max[i]) : std::isnan(hi[i]),
            "x range maximum read back differs");
    }
  }

  for (int n = in.u8() % 4; n > 0; --n) {
    chart::ComputedSeries s;
    s.label = "s";
    s.values = in.array(columns);
    s.raw_values = in.array(columns);
    s.band_min = in.array(columns);
    s.band_max = in.u8() & 1 ? s.band_min : in.array(columns);
    for (std::uint32_t p = in.u8() % 4, k = 0; k < p; ++k) s.nan_positions.push_back(in.u8() % 48);
    std::sort(s.nan_positions.begin(), s.nan_positions.end());
    for (std::uint32_t p = in.u8() % 4, k = 0; k < p; ++k) s.nan_kinds.push_back(1 + in.u8() % 4);
    auto r = chart::encode_chart_series(s, start);
    if (!r) continue;
    const std::size_t width = std::max<std::size_t>(s.values.size(), start);
    const auto shown = place(r->seg_starts(), r->seg_lens(), r->values(), start, width);
    for (std::size_t i = start; i < s.values.size(); ++i) {
      check(std::isfinite(s.values[i]) ? static_cast<float>(shown[i]) == static_cast<float>(s.values[i])
                                : std::isnan(shown[i]),
            "shown value read back differs");
    }
    check(r->raw_values_size() <= r->values_size(), "more raw values than shown values");
    if (!s.band_min.empty()) {
      place(r->band_seg_starts(), r->band_seg_lens(), r->band_min(), start, width);
      place(r->band_seg_starts(), r->band_seg_lens(), r->band_max(), start, width);
    }
    check(r->nan_indices_size() == r->nan_kinds_size(), "markers without kinds");
    for (std::uint32_t m : r->nan_indices()) check(m >= start, "marker before the start column");
  }
  return 0;
}
