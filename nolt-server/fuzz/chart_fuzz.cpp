// Fuzz target of the chart road's middle: random points, flags, frontiers, x-series maps and
// pinned spacings go through prepare_chart_series, the rebuild as of the frontier, and
// assemble_chart_series, and without frontiers prepare_and_assemble_chart, which must give the
// same chart bit for bit. Points reach preparation in the series cache's order (tag bytes, then
// step), as the cache hands them out. Checks: the only error is the tag limit; every row's
// arrays line up, its x ascending; every chart keeps its arrays at the column count, its x
// ascending, its values 32-bit floats or the canonical NaN and its markers one per column.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/testing/fuzz_driver.h"
#include "nolt-server/src/chart/assemble.h"
#include "nolt-server/src/chart/chart_plan.h"
#include "nolt-server/src/chart/numeric.h"
#include "nolt-server/src/chart/prepare.h"
#include "nolt-server/src/chart/prepare_assemble.h"

namespace {

using nolt_server::clickhouse::VersionedRawPoint;
namespace chart = nolt_server::chart;

// The input being run, printed with a fault so that it can be replayed from a file.
const unsigned char* current_data = nullptr;
// Borrowed from the fuzzer, like current_data: both are set at the start of each run and are valid
// only while that call lasts.
std::size_t current_size = 0;

// Aborts after printing, so the fuzzer records the input as a crash; the hex dump holds the whole
// input, not just the bytes read so far.
[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "chart fuzz: %s\n  input:", what);
  for (std::size_t i = 0; i < current_size; ++i) std::fprintf(stderr, " %02x", current_data[i]);
  std::fprintf(stderr, "\n");
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fault(what);
}

class Bytes {
 public:
  Bytes(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  // Past the end it gives 0 instead of failing, so an input of any length decodes to a full
  // request. An empty one becomes flags 0, smoothing None and one series without points.
  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <typename T>
  T raw() {
    // Each byte goes through u8, so a value cut off by the end of the input is filled up with
    // zeros. For floating types any bit pattern can come out, NaN and infinities included.
    unsigned char b[sizeof(T)] = {};
    for (auto& c : b) c = u8();
    T v;
    std::memcpy(&v, b, sizeof v);
    return v;
  }
  // Needed because a 0 from u8 may be a real byte or the end of the input.
  bool more() const { return pos_ < size_; }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A step near the last one mostly, anywhere in int64 sometimes.
std::int64_t next_step(Bytes& in, std::int64_t last) {
  // The small move is b % 8 - 1, from -1 to 6: b = 9 repeats the last step and b = 8 goes one
  // back, so duplicates and disorder both occur. The sum avoids a plain +, since a raw step may
  // already sit at an int64 limit.
  const std::uint8_t b = in.u8();
  if (b == 0xFF) return in.raw<std::int64_t>();
  return chart::saturating_add(last, static_cast<std::int64_t>(b % 8) - 1);
}

void check_rows(const std::vector<chart::SmoothedSeries>& rows, const chart::ChartPlan& plan) {
  for (const auto& r : rows) {
    const std::size_t n = r.x.size();
    check(r.values.size() == n && r.kinds.size() == n && r.change_marks.size() == n,
          "row arrays differ in length");
    // Raw values are kept beside the smoothed ones only when the plan smooths; otherwise the array
    // must be empty, not a copy.
    check(r.raw_values.size() == (plan.smoothing_active ? n : 0), "raw values of a row");
    // Equal neighbours pass here, while check_chart demands strictly ascending columns.
    check(std::is_sorted(r.x.begin(), r.x.end(), chart::total_order_less), "row x not ascending");
    for (double x : r.x) check(std::isfinite(x), "row x not finite");
    check(
        std::is_sorted(r.x_gap_positions.begin(), r.x_gap_positions.end(), chart::total_order_less),
        "gap positions not ascending");
  }
}

void check_value(double v) {
  if (std::isnan(v)) {
    // Compared as bits, because NaN is unequal to itself and has many encodings, of which one is
    // allowed.
    check(std::bit_cast<std::uint64_t>(v) == chart::canonical_nan_bits, "NaN not canonical");
  } else {
    // The round trip through float must lose nothing: 0.5 passes, while the double 0.1 fails
    // because its nearest float widens to another number.
    check(std::isfinite(v) && static_cast<double>(static_cast<float>(v)) == v,
          "value not a finite 32-bit float");
  }
}

void check_chart(const nolt_server::chart::ComputedChart& c, std::size_t nrows) {
  const std::size_t n = c.x_values.size();
  check(c.series.size() == nrows, "one series per row");
  check(c.xr_min.size() == n && c.xr_max.size() == n, "x ranges per column");
  for (std::size_t j = 1; j < n; ++j) {
    check(chart::total_order_less(c.x_values[j - 1], c.x_values[j]), "columns not ascending");
  }
  for (const auto& s : c.series) {
    check(s.values.size() == n, "values per column");
    check(s.raw_values.empty() || s.raw_values.size() == n, "raw values per column");
    // Both bands are first held to one length, so testing band_min against n covers band_max too.
    check(s.band_min.size() == s.band_max.size() && (s.band_min.empty() || s.band_min.size() == n),
          "band per column");
    for (const auto* a : {&s.values, &s.raw_values, &s.band_min, &s.band_max}) {
      for (double v : *a) check_value(v);
    }
    check(s.nan_positions.size() == s.nan_kinds.size(), "marker kinds");
    for (std::size_t k = 0; k < s.nan_positions.size(); ++k) {
      check(s.nan_positions[k] < n, "marker outside the columns");
      // Strictly ascending positions are what rule out two markers in one column.
      check(k == 0 || s.nan_positions[k - 1] < s.nan_positions[k], "markers not one per column");
    }
  }
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  // memcmp tells 0.0 from -0.0 and lets a NaN equal the same NaN, where == would do the opposite.
  // The size test must come first, and the empty test keeps a possibly null data() away from
  // memcmp.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The chart read in place, where it is, is the chart of the rows.
void check_same_chart(const nolt_server::chart::ComputedChart& a,
                      const nolt_server::chart::ComputedChart& b) {
  check(same_bits(a.x_values, b.x_values) && same_bits(a.xr_min, b.xr_min) &&
            same_bits(a.xr_max, b.xr_max) && a.series.size() == b.series.size(),
        "full-answer chart: columns differ");
  for (std::size_t k = 0; k < a.series.size() && k < b.series.size(); ++k) {
    const auto& s = a.series[k];
    const auto& t = b.series[k];
    check(s.label == t.label && s.run_id == t.run_id && same_bits(s.values, t.values) &&
              same_bits(s.raw_values, t.raw_values) && same_bits(s.band_min, t.band_min) &&
              same_bits(s.band_max, t.band_max) && s.nan_positions == t.nan_positions &&
              s.nan_kinds == t.nan_kinds && s.xnan_count == t.xnan_count,
          "full-answer chart: a series differs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  current_data = data;
  current_size = size;
  Bytes in(data, size);
  nolt::ChartRequest request;
  // One bit per option, so 12 means log buckets plus an x-series. The order of the reads from here
  // on is the input format that chart_corpus.cpp writes; moving, adding or dropping a read changes
  // what its seeds mean.
  const std::uint8_t flags = in.u8();
  const nolt::SmoothingKind kinds[] = {nolt::None, nolt::Ema, nolt::Gaussian, nolt::SavitzkyGolay,
                                       nolt::Triangular};
  auto* smoothing = request.mutable_smoothing();
  smoothing->set_algorithm(kinds[in.u8() % 5]);
  smoothing->set_window_size(in.u8() % 80);
  // The first byte selects: 0xFF takes eight raw bytes, so alpha may be NaN or far outside 0 to 1;
  // otherwise a second byte is scaled, 128 giving about 0.502.
  smoothing->set_alpha(in.u8() == 0xFF ? in.raw<double>() : in.u8() / 255.0);
  smoothing->set_poly_order(in.u8() % 4);
  request.set_target_resolution(in.u8() % 64);
  request.set_use_timestamp_axis((flags & 1) != 0);
  request.set_relative_time((flags & 2) != 0);
  request.set_log_buckets((flags & 4) != 0);
  const bool with_x = (flags & 8) != 0;
  if (with_x) request.mutable_x_series()->set_metric_name("x");
  // The two bounds are drawn independently and may be negative, so step_min can exceed step_max.
  if ((flags & 16) != 0) request.set_step_min(in.raw<std::int8_t>());
  if ((flags & 32) != 0) request.set_step_max(in.raw<std::int16_t>());
  const bool with_frontiers = (flags & 64) != 0;

  const std::size_t nseries = 1 + in.u8() % 4;
  std::vector<std::vector<VersionedRawPoint>> points(nseries);
  std::vector<chart::SeriesFrontier> frontiers;
  chart::XSeriesValues x_values;
  for (std::size_t s = 0; s < nseries; ++s) {
    auto* ref = request.add_y_series();
    // Only r0 and r1 exist, so series often share a run and with it one map of x values.
    const std::string run = "r" + std::to_string(in.u8() % 2);
    ref->set_run_id(run);
    ref->set_metric_name("m" + std::to_string(s));
    for (int t = in.u8() % 3; t > 0; --t) ref->add_tags("t" + std::to_string(in.u8() % 70));
    // Braces fix the order of the two reads, left to right. The second is one byte, as inserted_ms
    // is, so points can fall on either side of it.
    frontiers.push_back({in.u8() % 4 != 0, in.u8()});
    std::int64_t step = 0;
    // Without more(), a count of 200 on a spent input would add points made of zeros.
    for (std::size_t k = in.u8(); k > 0 && in.more(); --k) {
      VersionedRawPoint p;
      const std::uint8_t t = in.u8();
      // Byte 130 gives "t60". The 70 possible names exceed the 64 of the tag limit, so that error
      // can be reached.
      p.tag = t < 128 ? "" : "t" + std::to_string(t % 70);
      step = next_step(in, step);
      p.step = step;
      // Wrapping: steps near the int64 limits give timestamps anywhere, as stored ones may be.
      p.timestamp_ms = in.u8() == 0xFF ? in.raw<std::int64_t>()
                                       : static_cast<std::int64_t>(
                                             static_cast<std::uint64_t>(step) * 3 + in.u8() % 5);
      p.inserted_ms = in.u8();
      p.value = in.u8() < 32 ? in.raw<float>() : static_cast<float>(in.u8()) - 100;
      p.is_value = 1;
      if (with_x && in.u8() % 2 == 0) {
        // A later point with the same run and step overwrites the x value, even from another
        // series.
        x_values[run][p.step] = in.u8() < 64 ? in.raw<double>() : in.u8() - 20.0;
      }
      points[s].push_back(std::move(p));
    }
    // The cache's order: tag bytes, then step.
    std::stable_sort(points[s].begin(), points[s].end(), [](const auto& a, const auto& b) {
      // Points equal in tag and step keep the order they were drawn in, as the sort is stable.
      return a.tag != b.tag ? a.tag < b.tag : a.step < b.step;
    });
  }
  const chart::ChartPlan plan = chart::build_chart_plan(request);
  // The timestamp axis wins over an x-series: the map is then withheld even if it was filled.
  const bool x_map = with_x && !request.use_timestamp_axis();
  const std::vector<chart::RawSeries> raw(points.begin(), points.end());
  const auto first =
      chart::prepare_chart_series(request, plan, raw, x_map ? &x_values : nullptr,
                                  with_frontiers ? &frontiers : nullptr, false, nullptr);
  if (!first) {
    // Matches the message text too, so rewording it in the preparation code makes this check fail.
    check(first.error().code == nolt::StatusCode::invalid_argument &&
              first.error().message.find("max 64 per chart") != std::string::npos,
          "unexpected error");
    return 0;
  }
  check(first->matched, "no pinned list, yet not matched");
  check_rows(first->rows, plan);
  const auto first_chart = chart::assemble_chart_series(first->rows, plan);
  check_chart(first_chart, first->rows.size());
  // prepare_and_assemble_chart takes no frontiers, so the two charts are comparable only when the
  // first pass had none either.
  if (!with_frontiers) {
    const auto full =
        chart::prepare_and_assemble_chart(request, plan, raw, x_map ? &x_values : nullptr);
    check(full.has_value(), "the full-answer chart failed where preparation did not");
    check_same_chart(*full, first_chart);
  }

  std::vector<chart::PinnedSpacing> pinned;
  for (const auto& r : first->rows) pinned.push_back({r.tag, r.series_index, r.spacing});
  // Drops one row's spacing so that the list no longer covers every row of the first pass.
  if ((flags & 128) != 0 && !pinned.empty()) pinned.pop_back();
  // Frontiers are passed here even when the first pass went without them.
  const auto rebuilt =
      chart::prepare_chart_series(request, plan, raw, x_map ? &x_values : nullptr, &frontiers, true,
                                  plan.pins_spacing ? &pinned : nullptr);
  check(rebuilt.has_value(), "the rebuild failed where the first pass did not");
  check_rows(rebuilt->rows, plan);
  // When the pinned list does not fit, the rows must be empty, and the next line then expects a
  // chart without series.
  check(rebuilt->matched || rebuilt->rows.empty(), "a misfit keeps no rows");
  check_chart(chart::assemble_chart_series(rebuilt->rows, plan), rebuilt->rows.size());
  for (const auto& old : chart::x_values_as_of_frontier(first->rows)) {
    check(std::is_sorted(old.values().begin(), old.values().end(), chart::total_order_less),
          "old x not ascending");
  }
  return 0;
}
