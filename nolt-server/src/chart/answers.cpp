/*
 * Builds the full and the delta answer for a chart, digests its contents, and checks whether the
 * chart a client holds agrees with a new one before a given column. A delta carries new rows whole
 * and held rows from from_col on, with splice numbers that count the held rows in order. The
 * comparison relies on the same numbering: the k-th held row is the k-th old series. Doubles are
 * digested and compared by their bits, except that an empty old array also matches NaNs.
 */
#include "nolt-server/src/chart/answers.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace nolt_server::chart {

namespace {

// Multiplying by 2^32 moves a tag or a position into the upper half of a word, leaving the lower
// half for a count or a kind.
constexpr std::uint64_t kLengthStride = std::uint64_t{1} << 32;

// The leading word joins length and tag, so equal arrays in different roles feed different words
// and values cannot slip unnoticed into the neighbouring array. Three values with tag 2 start with
// 2 * 2^32 + 3 = 8589934595.
void add_array(WordDigest& d, const std::vector<double>& values, std::uint64_t tag) {
  d.add(values.size() + tag * kLengthStride);
  for (double v : values) d.add(v);
}

// Unlike ==, this accepts two identical NaNs and tells +0 from -0. Both spans must hold at least n
// values.
bool same_bits(std::span<const double> a, std::span<const double> b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// The leading min(from_col, length) values of both sides have the same count and bits.
bool same_prefix(std::span<const double> a, std::span<const double> b, std::uint64_t from_col) {
  // With from_col 5, lengths 3 and 4 fail on their counts, while lengths 6 and 9 are compared over
  // five values.
  const std::size_t n = std::min<std::uint64_t>(from_col, a.size());
  return n == std::min<std::uint64_t>(from_col, b.size()) && same_bits(a, b, n);
}

// An empty old array stands for NaN in each column, so it matches when the current values before
// from_col are all NaN. This works one way only: a filled old array against an empty current one
// fails unless from_col is 0.
bool same_column_array(const std::vector<double>& old, const std::vector<double>& current,
                       std::uint64_t from_col) {
  if (old.empty() && !current.empty()) {
    const std::size_t n = std::min<std::uint64_t>(from_col, current.size());
    return std::all_of(current.begin(), current.begin() + n,
                       [](double v) { return std::isnan(v); });
  }
  return same_prefix(old, current, from_col);
}

// Stops at the first position not below from_col, so nan_positions must ascend. A position without
// a kind counts as kind 1, as in the digest.
std::vector<std::pair<std::uint32_t, std::uint32_t>> markers_before(const ComputedSeries& s,
                                                                    std::uint64_t from_col) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::size_t i = 0; i < s.nan_positions.size() && s.nan_positions[i] < from_col; ++i) {
    out.emplace_back(s.nan_positions[i], i < s.nan_kinds.size() ? s.nan_kinds[i] : 1);
  }
  return out;
}

bool any_band(const ComputedChart& chart) {
  return std::any_of(chart.series.begin(), chart.series.end(),
                     [](const ComputedSeries& s) { return !s.band_min.empty(); });
}

}  // namespace

void WordDigest::add(double v) {
  add(std::bit_cast<std::uint64_t>(v));
}

// A row whose x is empty may have no old point count to show, so has_old_points decides for it.
bool row_is_held(const RowFacts& row) {
  return row.old_point_count > 0 || (row.x.empty() && row.has_old_points);
}

// Whoever verifies the digest must feed the same words in the same order: four tagged arrays, the
// marker count, then one word per marker. A marker at position 3 of kind 2 gives 3 * 2^32 + 2 =
// 12884901890.
std::uint64_t fnv1a64_words(const ComputedSeries& series) {
  WordDigest d;
  add_array(d, series.values, 0);
  add_array(d, series.raw_values, 1);
  add_array(d, series.band_min, 2);
  add_array(d, series.band_max, 3);
  d.add(series.nan_positions.size());
  for (std::size_t i = 0; i < series.nan_positions.size(); ++i) {
    const std::uint64_t kind = i < series.nan_kinds.size() ? series.nan_kinds[i] : 1;
    d.add(std::uint64_t{series.nan_positions[i]} * kLengthStride + kind);
  }
  return d.value();
}

// With tag 0 throughout, only order and lengths keep the arrays apart; an empty range array still
// adds a zero word.
std::uint64_t chart_x_digest(const ComputedChart& chart) {
  WordDigest d;
  d.add(chart.x_values.size());
  add_array(d, chart.x_values, 0);
  add_array(d, chart.xr_min, 0);
  add_array(d, chart.xr_max, 0);
  return d.value();
}

nolt::Result<nolt::ChartResponse> build_full_chart_answer(const ComputedChart& chart) {
  nolt::ChartResponse answer;
  answer.mutable_x_values()->Assign(chart.x_values.begin(), chart.x_values.end());
  for (const auto& s : chart.series) {
    auto encoded = NOLT_TRY(encode_chart_series(s, 0));
    *answer.add_series() = std::move(encoded);
  }
  NOLT_TRY(encode_chart_x_axis(chart, 0, answer));
  answer.set_banded(any_band(chart));
  return answer;
}

nolt::Result<nolt::ChartResponse> digest_chart_answer(const ComputedChart& chart,
                                                      std::uint32_t from_col,
                                                      std::span<const SmoothedSeries> rows) {
  return digest_chart_answer(chart, from_col, row_facts(rows));
}

nolt::Result<nolt::ChartResponse> digest_chart_answer(const ComputedChart& chart,
                                                      std::uint32_t from_col,
                                                      std::span<const RowFacts> rows) {
  nolt::ChartResponse answer;
  answer.set_result_x_hash(chart_x_digest(chart));
  for (const auto& s : chart.series) answer.add_result_series_hashes(fnv1a64_words(s));
  std::int32_t held = 0;
  // Rows and series are paired by index, and only the pairs are sent, while the hashes above cover
  // the chart's whole series list.
  const std::size_t n = std::min(chart.series.size(), rows.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Only held rows advance the counter: held, new, held gives splices 0, -1, 1. The new row is
    // encoded from column 0, as the client has no earlier columns to join it to.
    const bool kept = row_is_held(rows[i]);
    // 4294967295 travels in an int32 field as -1.
    answer.add_splice_from_cached(kept ? held++ : static_cast<std::int32_t>(kNewSeriesSplice));
    auto encoded = NOLT_TRY(encode_chart_series(chart.series[i], kept ? from_col : 0));
    *answer.add_series() = std::move(encoded);
  }
  NOLT_TRY(encode_chart_x_axis(chart, from_col, answer));
  // Clamped so that a from_col past the last column gives an empty tail instead of an iterator
  // beyond the end.
  const auto from = chart.x_values.begin() + std::min<std::size_t>(from_col, chart.x_values.size());
  answer.mutable_x_values()->Assign(from, chart.x_values.end());
  answer.set_delta(true);
  answer.set_from_col(from_col);
  answer.set_banded(any_band(chart));
  return answer;
}

bool compare_chart_answers(const ComputedChart& old, const ComputedChart& current,
                           std::uint64_t from_col, std::span<const SmoothedSeries> rows) {
  return compare_chart_answers(old, current, from_col, row_facts(rows));
}

bool compare_chart_answers(const ComputedChart& old, const ComputedChart& current,
                           std::uint64_t from_col, std::span<const RowFacts> rows) {
  // Maps old series to new ones: rows held, new, held give {0, 2}, so old series 1 is compared
  // with current series 2.
  std::vector<std::size_t> held;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (row_is_held(rows[i])) held.push_back(i);
  }
  // The length checks must precede same_bits, which reads from_col values from both sides without
  // checking bounds.
  if (old.x_values.size() < from_col || old.series.size() != held.size() ||
      current.x_values.size() < from_col || !same_bits(old.x_values, current.x_values, from_col)) {
    return false;
  }
  if (!same_prefix(old.xr_min, current.xr_min, from_col) ||
      !same_prefix(old.xr_max, current.xr_max, from_col)) {
    return false;
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    // There may be more rows than series, so the index is checked before use.
    if (held[i] >= current.series.size()) return false;
    const ComputedSeries& a = old.series[i];
    const ComputedSeries& b = current.series[held[i]];
    if (!same_column_array(a.values, b.values, from_col) ||
        !same_column_array(a.raw_values, b.raw_values, from_col) ||
        !same_column_array(a.band_min, b.band_min, from_col) ||
        !same_column_array(a.band_max, b.band_max, from_col) ||
        markers_before(a, from_col) != markers_before(b, from_col)) {
      return false;
    }
  }
  return true;
}

}  // namespace nolt_server::chart
