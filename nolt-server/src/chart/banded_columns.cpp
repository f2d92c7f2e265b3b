#include "nolt-server/src/chart/banded_columns.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "nolt-server/src/chart/numeric.h"
#include "nolt-server/src/chart/x_gap_markers.h"

namespace nolt_server::chart {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t no_column = std::numeric_limits<std::uint64_t>::max();

struct Layout {
  std::vector<double> columns;
  std::vector<std::uint64_t> bucket_column;  // per bucket: its band column, or no_column
};

bool placeable(const BucketSpec& spec, double x) {
  return bucket_index(spec, x).has_value();
}

// Whether exact value x takes its place among the columns by the end of bucket i. Ascending exact
// values that no bucket can place all come first; one that follows placed values (a row whose x
// falls) is taken where it stands.
bool due_by(const BucketSpec& spec, double x, std::uint64_t i) {
  const auto r = bucket_index(spec, x);
  return !r || clamp_bucket(spec, *r) <= i;
}

Layout lay_out_columns(const BucketEnvelopes& env) {
  const BucketSpec& spec = env.spec;
  const auto& exact = env.exact_x;
  Layout layout;
  layout.bucket_column.assign(spec.count, no_column);
  std::size_t wide_count = 0;
  for (std::uint64_t i = 0; i < spec.count; ++i) wide_count += env.wide[i] != 0 ? 1 : 0;
  layout.columns.reserve(exact.size() + wide_count);
  std::size_t q = 0;
  if (spec.kind == BucketKind::log) {
    while (q < exact.size() && !placeable(spec, exact[q])) layout.columns.push_back(exact[q++]);
  }
  for (std::uint64_t i = 0; i < spec.count; ++i) {
    if (env.wide[i] != 0) {
      // Exact values never fall into a wide bucket; should one, it has no column of its own. One
      // in no bucket at all keeps its column.
      for (; q < exact.size() && due_by(spec, exact[q], i); ++q) {
        if (!placeable(spec, exact[q])) layout.columns.push_back(exact[q]);
      }
      if (std::isfinite(env.env_min[i])) {
        layout.bucket_column[i] = layout.columns.size();
        layout.columns.push_back((env.env_min[i] + env.env_max[i]) * 0.5);
      }
      continue;
    }
    while (q < exact.size() && due_by(spec, exact[q], i)) layout.columns.push_back(exact[q++]);
  }
  return layout;
}

struct BucketAccumulator {
  std::uint32_t count = 0;
  double sum = 0;
  double min = inf;
  double max = -inf;
  std::uint8_t first_kind = 0;

  void add(std::uint8_t kind, double v) {
    if (kind != 0) {
      if (first_kind == 0) first_kind = kind;
      return;
    }
    add_finite(v);
  }
  void add_finite(double v) {
    ++count;
    sum += v;
    min = std::min(min, v);
    max = std::max(max, v);
  }
};

// The first point from `begin` on that in_bucket refuses (n for none); in_bucket(begin) holds
// and never holds again once it fails.
template <typename InBucket>
std::size_t galloping_bucket_end(const InBucket& in_bucket, std::size_t begin, std::size_t n) {
  std::size_t lo = begin;  // in the bucket
  std::size_t step = 1;
  std::size_t hi = begin + 1;
  while (hi < n && in_bucket(hi)) {
    lo = hi;
    step *= 2;
    hi = n - lo > step ? lo + step : n;
  }
  // lo is in the bucket, hi is n or past it. Selected without branching: each probe's answer
  // is a coin toss the branch predictor would lose.
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const bool in = in_bucket(mid);
    lo = in ? mid : lo;
    hi = in ? hi : mid;
  }
  return hi;
}

// The end of the points from `begin` on that share bucket b, for a row whose x never falls: a
// linear bucket index never falls as x rises (every step of it is monotonic in IEEE arithmetic),
// so the points in the bucket are those before the first that is not. `length` is the point
// count of the row's last bucket, 0 for none: buckets of one width over steps hold about as many
// points each, so the end is first looked for there, within one point, placing two or three
// points. Else a galloping search finds it, placing about 2 log2(run) points instead of every
// one. Leaves the bucket's count in `length`.
template <typename Row>
std::size_t linear_bucket_end(const Row& s, const BucketPlacer& placer, const BucketSpec& spec,
                              std::uint64_t b, std::size_t begin, std::size_t n,
                              std::size_t& length) {
  const auto in_bucket = [&](std::size_t k) {
    return clamp_bucket(spec, *placer.index(s.x(k))) == b;
  };
  // The bucket ends at e when point e - 1 is in it and point e is not (or there is none).
  const auto ends_at = [&](std::size_t e) { return e == n || !in_bucket(e); };
  if (length > 0) {
    const std::size_t guess = std::min(n, begin + length);
    std::size_t end = 0;
    if (ends_at(guess)) {
      if (guess - 1 == begin || in_bucket(guess - 1)) {
        end = guess;
      } else if (guess - 2 == begin || in_bucket(guess - 2)) {  // guess - 1 > begin here
        end = guess - 1;
      }
    } else if (guess + 1 <= n && ends_at(guess + 1)) {
      end = guess + 1;
    }
    if (end > begin) {
      length = end - begin;
      return end;
    }
  }
  const std::size_t end = galloping_bucket_end(in_bucket, begin, n);
  length = end - begin;
  return end;
}

// Adds points [from, to) of a cached row to `run` in one tight pass when each is held as planned
// and finite, in the order the point-by-point walk adds them, so the sums are the same bit for
// bit; false, with `run` untouched, when one is not, and the caller takes the points one by one.
// The checks of every point are folded without branching: this loop is most of a warm chart's CPU.
bool add_plain_points(const CachedRowView& s, std::size_t from, std::size_t to,
                      BucketAccumulator& run) {
  if (!s.tag.empty()) return false;
  BucketAccumulator a = run;
  bool ok = true;
  std::int64_t step = s.first_step + static_cast<std::int64_t>(from);
  for (std::size_t k = from; k < to; ++k, ++step) {
    prefetch_point_ahead(s.points + k);
    const auto& p = s.points[k];
    const double v = static_cast<double>(p.value);
    ok &= (p.step == step) & ((p.inserted_ms <= s.watermark) == (k < s.held)) & p.tag.empty() &
          std::isfinite(v);
    a.add_finite(v);
  }
  if (!ok) return false;
  run = a;
  return true;
}

// Adds points [from, to) of a row to `run` in the point-by-point walk's order; without the sum
// when nothing reads it (a smoothed column shows its curve), as its chain of additions bounds
// the loop. Out of line, so the sums stay in registers: inlined into the walk they were
// spilled, and each add waited on the last one's store.
template <bool WithSum, typename Row, typename Source>
[[gnu::noinline]] void add_row_points(const Row& s, const Source& src, std::size_t from,
                                      std::size_t to, BucketAccumulator& run) {
  std::uint32_t count = run.count;
  double sum = run.sum;
  double lo = run.min;
  double hi = run.max;
  std::uint8_t first_kind = run.first_kind;
  for (std::size_t k = from; k < to; ++k) {
    const std::uint8_t kind = s.kind(k);
    const double v = src(k);
    if (kind != 0) [[unlikely]] {
      if (first_kind == 0) first_kind = kind;
      continue;
    }
    ++count;
    if constexpr (WithSum) sum += v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  run = {count, sum, lo, hi, first_kind};
}

// Adds values v to the count and extremes of `run` (not its sum), in four independent lanes
// rather than one chain. Lanes reorder the comparisons, which only matters between +0 and -0:
// the walk keeps the first of them. So false, with `run` untouched, when a value is not finite
// or an extreme is zero; the caller walks the values in order then. KnownFinite: the caller
// knows every value is finite.
template <bool KnownFinite>
bool add_extremes(std::span<const double> v, BucketAccumulator& run) {
  constexpr double max_finite = std::numeric_limits<double>::max();
  double lo[4] = {run.min, inf, inf, inf};
  double hi[4] = {run.max, -inf, -inf, -inf};
  bool finite = true;
  std::size_t k = 0;
  if constexpr (KnownFinite) {
    // Two lanes to a vector: each lane compares as std::min and std::max do.
    using Pair = double __attribute__((vector_size(16)));
    Pair lo0 = {lo[0], lo[1]}, lo1 = {lo[2], lo[3]};
    Pair hi0 = {hi[0], hi[1]}, hi1 = {hi[2], hi[3]};
    for (; k + 4 <= v.size(); k += 4) {
      Pair a, b;
      std::memcpy(&a, v.data() + k, sizeof a);
      std::memcpy(&b, v.data() + k + 2, sizeof b);
      lo0 = a < lo0 ? a : lo0;
      lo1 = b < lo1 ? b : lo1;
      hi0 = hi0 < a ? a : hi0;
      hi1 = hi1 < b ? b : hi1;
    }
    lo[0] = lo0[0], lo[1] = lo0[1], lo[2] = lo1[0], lo[3] = lo1[1];
    hi[0] = hi0[0], hi[1] = hi0[1], hi[2] = hi1[0], hi[3] = hi1[1];
  } else {
    for (; k + 4 <= v.size(); k += 4) {
      for (std::size_t j = 0; j < 4; ++j) {
        const double x = v[k + j];
        finite &= std::fabs(x) <= max_finite;
        lo[j] = std::min(lo[j], x);
        hi[j] = std::max(hi[j], x);
      }
    }
  }
  for (; k < v.size(); ++k) {
    if constexpr (!KnownFinite) finite &= std::fabs(v[k]) <= max_finite;
    lo[0] = std::min(lo[0], v[k]);
    hi[0] = std::max(hi[0], v[k]);
  }
  const double min = std::min({lo[0], lo[1], lo[2], lo[3]});
  const double max = std::max({hi[0], hi[1], hi[2], hi[3]});
  if (!finite || min == 0 || max == 0) return false;
  run.count += static_cast<std::uint32_t>(v.size());
  run.min = min;
  run.max = max;
  return true;
}

// The curve through a row's finite values, read at ascending t: the line through the two
// consecutive finite points whose segment t falls in, the first or last segment beyond the ends;
// the one finite value when there is one, NaN when there is none. The segment only moves
// forward. Along an ascending x it jumps to t by a binary search, every other row steps to it.
template <bool Ascending>
class Interpolation {
 public:
  Interpolation(std::span<const double> x, std::span<const double> y)
      : x_(x.first(std::min(x.size(), y.size()))), y_(y.first(x_.size())) {
    const std::size_t n = x_.size();
    a_ = next_finite(0);
    b_ = a_ < n ? next_finite(a_ + 1) : n;
    next_ = b_ < n ? next_finite(b_ + 1) : n;
    if constexpr (Ascending) {
      last_ = n;
      while (last_ > 0 && !std::isfinite(y_[last_ - 1])) --last_;
      --last_;  // wraps when none is finite: unread then
    }
  }

  double at(double t) {
    const std::size_t n = x_.size();
    if (a_ >= n) return canonical_nan;
    if (b_ >= n) return y_[a_];
    if (t > x_[b_] && next_ < n) {
      if constexpr (Ascending) {
        // The first finite point from the first x >= t on, else the last finite point; the
        // stepping walk stops at the same one.
        std::size_t b = std::min(first_at_least(t, b_ + 1), last_);
        while (!std::isfinite(y_[b])) ++b;
        std::size_t a = b - 1;
        while (!std::isfinite(y_[a])) --a;
        a_ = a;
        b_ = b;
        next_ = b_ < last_ ? next_finite(b_ + 1) : n;
      } else {
        while (t > x_[b_] && next_ < n) {
          a_ = b_;
          b_ = next_;
          next_ = next_finite(b_ + 1);
        }
      }
    }
    const double x0 = x_[a_], y0 = y_[a_];
    const double x1 = x_[b_], y1 = y_[b_];
    if (!(x0 < x1)) return y0;
    return y0 + ((t - x0) * (y1 - y0)) / (x1 - x0);
  }

 private:
  std::size_t next_finite(std::size_t i) const {
    while (i < y_.size() && !std::isfinite(y_[i])) ++i;
    return i;
  }

  // The first index from `from` to last_ whose x is at least t, else last_ + 1. A galloping
  // search: the next column lies a bucket ahead, and the probes stay near the cursor.
  std::size_t first_at_least(double t, std::size_t from) const {
    const std::size_t end = last_ + 1;
    std::size_t lo = from;  // every index below lo has x < t
    std::size_t step = 1;
    while (lo < end && x_[std::min(lo + step, end) - 1] < t) {
      lo = std::min(lo + step, end);
      step *= 2;
    }
    const auto first = x_.begin() + static_cast<std::ptrdiff_t>(lo);
    const auto last = x_.begin() + static_cast<std::ptrdiff_t>(std::min(lo + step, end));
    return static_cast<std::size_t>(std::lower_bound(first, last, t) - x_.begin());
  }

  std::span<const double> x_;
  std::span<const double> y_;
  std::size_t a_ = 0;  // the segment's finite ends
  std::size_t b_ = 0;
  std::size_t next_ = 0;  // the finite point after b_, or the row's size
  std::size_t last_ = 0;  // Ascending: the last finite point
};

void take_min(double& slot, double v) {
  if (!std::isfinite(slot)) {
    slot = v;
  } else if (v < slot) {
    slot = v;
  }
}

void take_max(double& slot, double v) {
  if (!std::isfinite(slot)) {
    slot = v;
  } else if (v > slot) {
    slot = v;
  }
}

}  // namespace

template <typename Row>
std::optional<ComputedChart> assemble_banded_rows(std::span<const Row> series,
                                                  const BucketEnvelopes& env,
                                                  bool smoothing_active) {
  const BucketSpec& spec = env.spec;
  Layout layout = lay_out_columns(env);
  const std::size_t ncols = layout.columns.size();
  ComputedChart chart;
  chart.xr_min.assign(ncols, canonical_nan);
  chart.xr_max.assign(ncols, canonical_nan);
  for (std::uint64_t i = 0; i < spec.count; ++i) {
    const std::uint64_t j = layout.bucket_column[i];
    if (j != no_column && env.env_min[i] < env.env_max[i]) {
      chart.xr_min[j] = env.env_min[i];
      chart.xr_max[j] = env.env_max[i];
    }
  }

  const BucketPlacer placer(spec);
  std::vector<BucketAccumulator> acc;
  chart.series.reserve(series.size());
  for (const Row& s : series) {
    if constexpr (requires { s.fill(); }) {
      if (!s.fill()) return std::nullopt;
    }
    ComputedSeries out;
    std::vector<ColumnMarker> markers;
    const std::size_t npoints = s.size();
    if (npoints == 0) {
      out.values.assign(ncols, canonical_nan);
      attach_x_gap_markers(std::move(markers), s.x_gap_positions(), layout.columns, out);
      chart.series.push_back(std::move(out));
      continue;
    }
    const std::span<const double> raw_values = s.raw_values();
    const bool from_raw = smoothing_active && raw_values.size() >= npoints;
    const auto src = [&](std::size_t i) { return from_raw ? raw_values[i] : s.value(i); };
    out.values.assign(ncols, canonical_nan);
    out.band_min.assign(ncols, canonical_nan);
    out.band_max.assign(ncols, canonical_nan);
    bool has_band = false;
    bool intact = true;
    acc.assign(spec.count, BucketAccumulator{});

    // The accumulator of the current wide bucket stays in registers while its points follow
    // each other: accumulating in memory would wait on the previous point's store every time.
    std::uint64_t current = no_column;
    BucketAccumulator run;
    std::size_t bucket_length = 0;  // the points of the last bucket found by linear_bucket_end
    std::size_t l = 0;
    std::size_t i = 0;
    for (; i < npoints; ++i) {
      const double x = s.x(i);
      if constexpr (Row::checked) intact &= s.holds(i);
      const std::uint8_t kind = s.kind(i);
      const auto r = spec.count > 0 ? placer.index(x) : std::nullopt;
      if (r) {
        const std::uint64_t b = clamp_bucket(spec, *r);
        if (env.wide[b] != 0) {
          if (b != current) {
            if (current != no_column) acc[current] = run;
            current = b;
            run = acc[b];
          }
          run.add(kind, src(i));
          if constexpr (Row::checked) {
            // The bucket's further points are found by a search and added without placing each.
            if (spec.kind == BucketKind::linear) {
              const std::size_t end =
                  linear_bucket_end(s, placer, spec, b, i, npoints, bucket_length);
              if (add_plain_points(s, i + 1, end, run)) {
                i = end - 1;
                continue;
              }
              for (++i; i < end; ++i) {
                intact &= s.holds(i);
                run.add(s.kind(i), src(i));
              }
              --i;
            }
          } else if constexpr (Row::ascending) {
            if (spec.kind == BucketKind::linear) {
              const std::size_t end =
                  linear_bucket_end(s, placer, spec, b, i, npoints, bucket_length);
              if (smoothing_active) {
                bool added = false;
                if (from_raw) {
                  const auto values = raw_values.subspan(i + 1, end - i - 1);
                  bool known_finite = false;
                  if constexpr (requires { s.all_finite(); }) known_finite = s.all_finite();
                  added = known_finite ? add_extremes<true>(values, run)
                                       : add_extremes<false>(values, run);
                }
                if (!added) {
                  add_row_points<false>(s, src, i + 1, end, run);
                }
              } else {
                add_row_points<true>(s, src, i + 1, end, run);
              }
              i = end - 1;
            }
          }
          continue;
        }
      }
      while (l < ncols && x > layout.columns[l]) ++l;
      if (l == ncols) break;
      if (kind != 0) {
        markers.push_back({static_cast<std::uint32_t>(l), kind});
        continue;
      }
      const double v = src(i);
      out.values[l] = s.value(i);
      take_min(out.band_min[l], v);
      take_max(out.band_max[l], v);
      has_band = true;
    }
    if (current != no_column) acc[current] = run;
    if constexpr (Row::checked) {
      for (; i < npoints && intact; ++i) intact = s.holds(i);
      if (!intact) return std::nullopt;
    }

    std::span<const double> curve_x, curve_y;
    if constexpr (requires { s.values(); }) {
      if (smoothing_active) {
        curve_x = s.xs();
        curve_y = s.values();
      }
    }
    Interpolation<Row::ascending> curve(curve_x, curve_y);
    for (std::uint64_t b = 0; b < spec.count; ++b) {
      const std::uint64_t j = layout.bucket_column[b];
      if (j == no_column) continue;
      const BucketAccumulator& a = acc[b];
      if (a.first_kind != 0) {
        markers.push_back({static_cast<std::uint32_t>(j), a.first_kind});
      } else if (a.count > 0) {
        out.values[j] = smoothing_active ? curve.at(layout.columns[j]) : a.sum / a.count;
      }
      if (a.count > 0) {
        out.band_min[j] = a.min;
        out.band_max[j] = a.max;
        has_band = true;
      }
    }
    canonicalize_nans(out.values);
    if (has_band) {
      canonicalize_nans(out.band_min);
      canonicalize_nans(out.band_max);
    } else {
      out.band_min.clear();
      out.band_max.clear();
    }
    attach_x_gap_markers(std::move(markers), s.x_gap_positions(), layout.columns, out);
    chart.series.push_back(std::move(out));
  }
  chart.x_values = std::move(layout.columns);
  return chart;
}

template std::optional<ComputedChart> assemble_banded_rows(std::span<const PreparedRowView>,
                                                           const BucketEnvelopes&, bool);
template std::optional<ComputedChart> assemble_banded_rows(std::span<const CachedRowView>,
                                                           const BucketEnvelopes&, bool);
template std::optional<ComputedChart> assemble_banded_rows(std::span<const SmoothedCachedRowView>,
                                                           const BucketEnvelopes&, bool);

ComputedChart assemble_banded_columns(std::span<const SmoothedSeries> series,
                                      const BucketEnvelopes& env, bool smoothing_active) {
  std::vector<PreparedRowView> rows;
  rows.reserve(series.size());
  for (const SmoothedSeries& s : series) rows.push_back({&s});
  auto chart = *assemble_banded_rows(std::span<const PreparedRowView>(rows), env, smoothing_active);
  for (std::size_t k = 0; k < series.size(); ++k) {
    chart.series[k].label = series[k].label;
    chart.series[k].run_id = series[k].run_id;
    chart.series[k].xnan_count = series[k].xnan_count;
  }
  return chart;
}

}  // namespace nolt_server::chart
