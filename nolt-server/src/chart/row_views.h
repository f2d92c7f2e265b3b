// What the column walks of the assembly read of a row, point by point. A prepared row reads its
// own columns; a cached row reads an unsmoothed step-axis row in place from the cached points
// (its x the contiguous steps of a shared ascending sequence), so no per-point row is built.
// A cached row also checks, point by point, that the points are those its plan assumed (the tag,
// the next step, held or not); a walk that finds one that is not reports the row as not intact.
// A smoothed cached row (Ema or Triangular on the step axis) is smoothed from the cached points
// when a walk reaches it, along with the row after it, into buffers later rows reuse, and
// checked as it is smoothed.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "nolt-server/src/chart/numeric.h"
#include "nolt-server/src/chart/smoothed_series.h"
#include "nolt-server/src/chart/smoothing.h"
#include "nolt-server/src/clickhouse/rows.h"

namespace nolt_server::chart {

struct PreparedRowView {
  static constexpr bool checked = false;
  static constexpr bool ascending = false;  // not relied on: prepared rows walk point by point
  const SmoothedSeries* row = nullptr;

  std::size_t size() const {
    return std::min({row->x.size(), row->values.size(), row->kinds.size()});
  }
  std::size_t x_count() const { return row->x.size(); }
  double x(std::size_t i) const { return row->x[i]; }
  double value(std::size_t i) const { return row->values[i]; }
  std::uint8_t kind(std::size_t i) const { return row->kinds[i]; }
  std::span<const double> raw_values() const { return row->raw_values; }
  std::span<const double> xs() const { return row->x; }
  std::span<const double> values() const { return row->values; }
  std::span<const double> x_gap_positions() const { return row->x_gap_positions; }
  bool holds(std::size_t) const { return true; }
};

// The hardware's own prefetch falls behind a walk over the cached points, each a cache line;
// asking for the line 64 points ahead takes about a third off a warm chart. The address is formed
// as an integer: it may lie past the row's end, and a prefetch never faults. Always inlined: a
// call the optimiser reads as free of effects is dropped, the prefetch with it.
[[gnu::always_inline]] inline void prefetch_point_ahead(
    const nolt_server::clickhouse::VersionedRawPoint* p) {
  constexpr std::uintptr_t kAhead = 64 * sizeof(*p);
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + kAhead));
}

// The kind code of a raw value: 0 finite, else its NanKind.
inline std::uint8_t value_kind(double y) {
  if (std::isfinite(y)) [[likely]]
    return 0;
  if (std::isnan(y)) return 1;
  return y > 0 ? 2 : 3;
}

struct CachedRowView {
  static constexpr bool checked = true;
  static constexpr bool ascending = true;
  const nolt_server::clickhouse::VersionedRawPoint* points = nullptr;  // the emitted points
  std::span<const double> x_values;  // per emitted point: its step
  std::int64_t first_step = 0;
  std::string_view tag;
  std::span<const double> gaps;
  std::size_t held = 0;  // the leading points inserted up to the watermark; the rest are newer
  std::int64_t watermark = 0;

  std::size_t size() const { return x_values.size(); }
  std::size_t x_count() const { return x_values.size(); }
  double x(std::size_t i) const { return x_values[i]; }
  std::span<const double> xs() const { return x_values; }
  double value(std::size_t i) const { return canonical(static_cast<double>(points[i].value)); }
  std::uint8_t kind(std::size_t i) const {
    return value_kind(static_cast<double>(points[i].value));
  }
  std::span<const double> raw_values() const { return {}; }
  std::span<const double> x_gap_positions() const { return gaps; }
  // Point i is the row's tag at step first_step + i, held exactly when i < held.
  bool holds(std::size_t i) const {
    const auto& p = points[i];
    return p.step == first_step + static_cast<std::int64_t>(i) &&
           (p.inserted_ms <= watermark) == (i < held) && std::string_view(p.tag) == tag;
  }
};

struct SmoothedCachedRowView;

// One row smoothed from the cached points.
struct SmoothedRow {
  std::vector<double> raw;     // per point read, its value
  std::vector<double> values;  // per point read, the value shown: smoothed, or raw when no
                               // shown value is finite (the row is then not smoothed)
  bool all_finite = false;     // every shown raw value is finite
};

// How many rows are smoothed side by side at most. One row's reads fall well short of what the
// memory streams; two rows at once keep the processor busy on one while the other waits. With
// four, the smoothers' state no longer fits in registers, and the fill is slower than with two.
inline constexpr std::size_t fill_group = 2;

// The smoothing of the rows of one chart read in place, and the buffers its rows are smoothed
// into. A row is filled together with the rows after it, fill_group in all, where they read their
// points alike: their own fills then only hand over what was left for them.
struct CachedSmoothing {
  nolt::SmoothingKind kind = nolt::Ema;
  SmoothingParams params;
  std::span<const SmoothedCachedRowView> rows;  // the chart's rows, in the order walks fill them
  SmoothedRow filled[fill_group];
  bool intact[fill_group] = {};
  const SmoothedCachedRowView* group = nullptr;  // the first of the rows filled last
  std::size_t group_size = 0;
  std::size_t current = 0;  // where in the group the row filled last lies
};

struct SmoothedCachedRowView {
  static constexpr bool checked = false;  // fill() checks the points
  static constexpr bool ascending = true;
  CachedSmoothing* smoothing = nullptr;
  const nolt_server::clickhouse::VersionedRawPoint* points = nullptr;  // the first point read
  std::size_t lead = 0;              // the points read before the first shown one
  std::span<const double> x_values;  // per shown point: its step
  std::int64_t first_step = 0;
  std::string_view tag;
  std::span<const double> gaps;
  std::size_t held = 0;  // as CachedRowView
  std::int64_t watermark = 0;
  // When set, fill() leaves here the shown point the interpolation towards the row's first
  // changed point starts from, or size() when there is none.
  std::size_t* anchor = nullptr;

  // Smooths the row into `smoothing`: call before reading its values, after any other row's
  // fill. False when a shown point is not what the row's plan assumed (its tag, its step, held
  // or not).
  bool fill() const;

  const SmoothedRow& row() const { return smoothing->filled[smoothing->current]; }
  std::size_t size() const { return x_values.size(); }
  std::size_t x_count() const { return x_values.size(); }
  double x(std::size_t i) const { return x_values[i]; }
  std::span<const double> xs() const { return x_values; }
  double value(std::size_t i) const { return row().values[lead + i]; }
  std::uint8_t kind(std::size_t i) const { return value_kind(row().raw[lead + i]); }
  std::span<const double> raw_values() const {
    if (size() == 0) return {};
    return std::span<const double>(row().raw).subspan(lead, size());
  }
  std::span<const double> values() const {
    if (size() == 0) return {};
    return std::span<const double>(row().values).subspan(lead, size());
  }
  std::span<const double> x_gap_positions() const { return gaps; }
  bool all_finite() const { return row().all_finite; }
};

}  // namespace nolt_server::chart
