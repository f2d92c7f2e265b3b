// Chart answers: the full form, and the delta form (also "unchanged") that tells the client which
// cached series to keep, from which column to replace them and which series are new, with word
// digests of the whole new chart so the client can verify what it reassembles. Also the audit's
// comparison of the answer the client holds with the new one.
#pragma once

#include <cstdint>
#include <span>

#include "common/core/error.h"
#include "nolt-server/src/chart/chart_delta.h"
#include "nolt-server/src/chart/row_facts.h"
#include "nolt-server/src/chart/smoothed_series.h"
#include "proto/nolt.pb.h"

namespace nolt_server::chart {

inline constexpr std::uint32_t kNewSeriesSplice = 4294967295u;

// FNV-1a mixing whole 64-bit words (not bytes).
class WordDigest {
 public:
  void add(std::uint64_t w) { h_ = (h_ ^ w) * 1099511628211ULL; }
  void add(double v);
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 14695981039346656037ULL;
};

// A row the client's cached answer already contains.
bool row_is_held(const RowFacts& row);
inline bool row_is_held(const SmoothedSeries& row) {
  return row_is_held(row_facts(row));
}

std::uint64_t fnv1a64_words(const ComputedSeries& series);
// The column count enters twice.
std::uint64_t chart_x_digest(const ComputedChart& chart);

// Frontiers are left empty. The codec's refusals come back as errors.
nolt::Result<nolt::ChartResponse> build_full_chart_answer(const ComputedChart& chart);
// from_col at most the column count; rows: those the chart was assembled from, in chart order.
nolt::Result<nolt::ChartResponse> digest_chart_answer(const ComputedChart& chart,
                                                      std::uint32_t from_col,
                                                      std::span<const RowFacts> rows);
nolt::Result<nolt::ChartResponse> digest_chart_answer(const ComputedChart& chart,
                                                      std::uint32_t from_col,
                                                      std::span<const SmoothedSeries> rows);

// old: the chart as the client holds it; rows: of the new chart.
bool compare_chart_answers(const ComputedChart& old, const ComputedChart& current,
                           std::uint64_t from_col, std::span<const RowFacts> rows);
bool compare_chart_answers(const ComputedChart& old, const ComputedChart& current,
                           std::uint64_t from_col, std::span<const SmoothedSeries> rows);

}  // namespace nolt_server::chart
