// The unchanged-column count of bucketed layouts never counts a column that differs: random old
// layouts against the same layouts with new points, every counted column compared bit for bit
// in both banded results. The word-wise skip over runs of one mark stops where a byte loop would.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "nolt-server/src/chart/banded_columns.h"
#include "nolt-server/src/chart/bucket_envelopes.h"
#include "nolt-server/src/chart/buckets.h"
#include "nolt-server/src/chart/smoothed_series.h"
#include "nolt-server/src/chart/unchanged_columns.h"

namespace nolt_server::chart {
namespace {

using nolt_server::chart::ComputedChart;

// One layout and what build derives from it. xs and marks are spans into the rows of series, so a
// row that grows or moves leaves them dangling until build runs again, and a copied Side would
// still point into the original. chart is filled in just when banded is true.
struct Side {
  std::vector<SmoothedSeries> series;
  std::vector<std::span<const double>> xs;
  std::vector<std::span<const std::uint8_t>> marks;
  BucketEnvelopes env;
  ComputedChart chart;
  bool banded = false;
};

// Whether some bucket is wide and has a finite lower envelope. Width alone is not enough, as
// env_min may be non-finite there.
bool has_band_column(const BucketEnvelopes& env) {
  for (std::size_t i = 0; i < env.wide.size(); ++i) {
    if (env.wide[i] != 0 && std::isfinite(env.env_min[i])) return true;
  }
  return false;
}

void build(Side& side, const ChartPlan& plan) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  // The last test builds the same Side twice; without clearing, the spans would pile up and no
  // longer match the series.
  side.xs.clear();
  side.marks.clear();
  for (const auto& s : side.series) {
    side.xs.emplace_back(s.x);
    side.marks.emplace_back(s.change_marks);
    // The spans are added before this skip, so an empty row keeps its index in xs and marks.
    if (s.x.empty()) continue;
    // x ascends, so the first and last values are the row's extremes.
    lo = std::min(lo, s.x.front());
    hi = std::max(hi, s.x.back());
  }
  const BucketSpec spec = plan_log_buckets(side.xs, plan, lo, hi);
  side.env = bucket_envelopes(side.xs, spec, plan.steps_axis);
  side.banded = spec.count > 0 && has_band_column(side.env);
  if (side.banded) side.chart = assemble_banded_columns(side.series, side.env, false);
}

// Whether two specs cut the axis alike. Only the fields that define the kind are compared: levels
// and zero shift for log buckets, origin and width otherwise.
bool same_spec(const BucketSpec& a, const BucketSpec& b) {
  if (a.kind != b.kind || a.offset != b.offset) return false;
  if (a.kind == BucketKind::log) return a.levels == b.levels && a.zero_shift == b.zero_shift;
  return a.origin == b.origin && a.width == b.width;
}

bool bits_equal(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Every column below `count` identical in both charts.
void expect_leading_columns_equal(const ComputedChart& a, const ComputedChart& b,
                                  std::uint64_t count) {
  // These bounds guard the indexing below. A count past the end of either chart is an error in
  // itself.
  ASSERT_LE(count, a.x_values.size());
  ASSERT_LE(count, b.x_values.size());
  for (std::size_t j = 0; j < count; ++j) {
    EXPECT_TRUE(bits_equal(a.x_values[j], b.x_values[j])) << "x at " << j;
    EXPECT_TRUE(bits_equal(a.xr_min[j], b.xr_min[j])) << "xr_min at " << j;
    EXPECT_TRUE(bits_equal(a.xr_max[j], b.xr_max[j])) << "xr_max at " << j;
  }
  for (std::size_t s = 0; s < a.series.size(); ++s) {
    const auto& sa = a.series[s];
    const auto& sb = b.series[s];
    for (std::size_t j = 0; j < count; ++j) {
      EXPECT_TRUE(bits_equal(sa.values[j], sb.values[j])) << "series " << s << " value at " << j;
      // A series without band arrays is treated as having no band at any column, which equals an
      // array holding NaN there.
      const double amin = sa.band_min.empty() ? NAN : sa.band_min[j];
      const double bmin = sb.band_min.empty() ? NAN : sb.band_min[j];
      const double amax = sa.band_max.empty() ? NAN : sa.band_max[j];
      const double bmax = sb.band_max.empty() ? NAN : sb.band_max[j];
      EXPECT_EQ(std::isnan(amin), std::isnan(bmin)) << "series " << s << " band at " << j;
      // NaN on both sides means no band in both charts, so its bits do not matter. If just one
      // side is NaN, the check above has already failed.
      if (!std::isnan(amin) && !std::isnan(bmin)) {
        EXPECT_TRUE(bits_equal(amin, bmin) && bits_equal(amax, bmax))
            << "series " << s << " band at " << j;
      }
    }
    // Markers past the counted columns may differ, so both lists are cut to positions below count
    // before they are compared.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ma;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> mb;
    for (std::size_t k = 0; k < sa.nan_positions.size(); ++k) {
      if (sa.nan_positions[k] < count) ma.emplace_back(sa.nan_positions[k], sa.nan_kinds[k]);
    }
    for (std::size_t k = 0; k < sb.nan_positions.size(); ++k) {
      if (sb.nan_positions[k] < count) mb.emplace_back(sb.nan_positions[k], sb.nan_kinds[k]);
    }
    EXPECT_EQ(ma, mb) << "markers of series " << s;
  }
}

// Ascending x: the step axis keeps integers, the other axes get irregular reals with repeats.
std::vector<double> random_xs(std::mt19937_64& rng, std::size_t n, bool steps) {
  // Steps grow by 1 to 3 and so never repeat. The other axes grow by 0, 0.75, 1.5 or 2.25, and the
  // 0 makes the repeats.
  std::vector<double> x(n);
  double at = static_cast<double>(rng() % 5);
  for (auto& v : x) {
    at += steps ? static_cast<double>(1 + rng() % 3) : static_cast<double>(rng() % 4) * 0.75;
    v = at;
  }
  return x;
}

TEST(CountUnchangedBucketColumns, NeverCountsAChangedColumn) {
  // The seed is fixed, so the round number in a failure message leads back to the same layout.
  std::mt19937_64 rng(16);
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    ChartPlan plan;
    plan.steps_axis = rng() % 2 == 0;
    plan.log_buckets = rng() % 3 == 0;
    plan.zero_shift_allowed = plan.log_buckets && plan.steps_axis;
    // 4 to 43 against 20 to 219 points in a series leaves room for buckets that hold many points.
    plan.target_resolution = static_cast<std::uint32_t>(4 + rng() % 40);
    Side old_side;
    Side new_side;
    const std::size_t nseries = 1 + rng() % 3;
    for (std::size_t s = 0; s < nseries; ++s) {
      SmoothedSeries old_row;
      old_row.x = random_xs(rng, 20 + rng() % 200, plan.steps_axis);
      for (std::size_t i = 0; i < old_row.x.size(); ++i) {
        const bool nan = rng() % 17 == 0;
        old_row.values.push_back(nan ? NAN : static_cast<float>(rng() % 1000) / 8.0);
        old_row.kinds.push_back(nan ? 1 : 0);
        old_row.change_marks.push_back(mark_held);
      }
      if (rng() % 4 == 0) old_row.x_gap_positions = {old_row.x[old_row.x.size() / 2]};
      // New points at random positions, inside and beyond the old range.
      SmoothedSeries new_row = old_row;
      const std::size_t added = rng() % 4;
      for (std::size_t k = 0; k < added; ++k) {
        // With a last x of 50 the draw runs from 0 to 53, so a new point can fall among the old
        // ones or up to 3 past them. On the other axes it gains up to 0.75 more.
        const double top = new_row.x.back() + 3;
        double x = std::floor(static_cast<double>(rng() % static_cast<std::uint64_t>(top + 1)));
        if (!plan.steps_axis) x += 0.25 * static_cast<double>(rng() % 4);
        // Inserting after any equal x keeps the row ascending. The value, kind and mark go in at
        // the same index, since the four arrays run in parallel.
        const auto at = static_cast<std::size_t>(
            std::upper_bound(new_row.x.begin(), new_row.x.end(), x) - new_row.x.begin());
        new_row.x.insert(new_row.x.begin() + static_cast<std::ptrdiff_t>(at), x);
        new_row.values.insert(new_row.values.begin() + static_cast<std::ptrdiff_t>(at), 7.5);
        new_row.kinds.insert(new_row.kinds.begin() + static_cast<std::ptrdiff_t>(at), 0);
        new_row.change_marks.insert(new_row.change_marks.begin() + static_cast<std::ptrdiff_t>(at),
                                    mark_new);
      }
      old_side.series.push_back(std::move(old_row));
      new_side.series.push_back(std::move(new_row));
    }
    // Built after the last row is in place, because growing the series vectors earlier could move
    // the rows that the spans point into.
    build(old_side, plan);
    build(new_side, plan);
    // The count is about banded layouts cut by the same buckets; other rounds have nothing to
    // compare and are skipped.
    if (!old_side.banded || !new_side.banded) continue;
    if (!same_spec(old_side.env.spec, new_side.env.spec)) continue;
    const std::vector<bool> held(nseries, true);
    const std::uint64_t count = count_unchanged_bucket_columns(old_side.env, new_side.env,
                                                               new_side.xs, new_side.marks, held);
    SCOPED_TRACE(testing::Message() << "round " << round << " count " << count);
    expect_leading_columns_equal(old_side.chart, new_side.chart, count);
    // A layout against itself, with no new marks, must count in full. Without this a function that
    // returned 0 would pass the check above.
    const std::uint64_t same = count_unchanged_bucket_columns(old_side.env, old_side.env,
                                                              old_side.xs, old_side.marks, held);
    EXPECT_EQ(same, old_side.chart.x_values.size());
    ++compared;
  }
  // Fails if so many rounds were skipped that the test proves little.
  EXPECT_GT(compared, 300);
}

// Old exact columns 0 1 in bucket 0; a new series adds 2 there. Its points do not count (the
// client does not hold that series), but bucket 0 now has three columns: stop after 0 and 1.
TEST(CountUnchangedBucketColumns, DifferentExactValueCountInABucketStops) {
  ChartPlan plan;
  plan.target_resolution = 2;
  SmoothedSeries held_row;
  held_row.x = {0, 1, 8, 9, 10, 11, 16};
  held_row.values = held_row.x;
  held_row.kinds.assign(held_row.x.size(), 0);
  held_row.change_marks.assign(held_row.x.size(), mark_held);
  SmoothedSeries new_row;
  new_row.x = {2};
  new_row.values = {5};
  new_row.kinds = {0};
  new_row.change_marks = {mark_new};
  Side old_side;
  // The empty row stands in for the series that is added later, so both sides have two series at
  // the same indexes.
  old_side.series = {held_row, SmoothedSeries{}};
  Side new_side;
  new_side.series = {held_row, new_row};
  build(old_side, plan);
  build(new_side, plan);
  ASSERT_TRUE(old_side.banded && new_side.banded);
  ASSERT_TRUE(same_spec(old_side.env.spec, new_side.env.spec));
  // 8, 9, 10 and 11 share one wide column, placed at (8 + 11) / 2 = 9.5; the other values keep
  // columns of their own.
  EXPECT_EQ(old_side.chart.x_values, (std::vector<double>{0, 1, 9.5, 16}));
  EXPECT_EQ(new_side.chart.x_values, (std::vector<double>{0, 1, 2, 9.5, 16}));
  // The second series is not held, so its mark_new point cannot stop the count. The stop has to
  // come from the differing number of columns in the bucket.
  const std::uint64_t count = count_unchanged_bucket_columns(
      old_side.env, new_side.env, new_side.xs, new_side.marks, {true, false});
  EXPECT_EQ(count, 2u);
}

// A counting point in a wide bucket stops the count before that bucket's column.
TEST(CountUnchangedBucketColumns, CountingPointInAWideBucketStopsBeforeIt) {
  ChartPlan plan;
  plan.target_resolution = 5;
  plan.steps_axis = true;
  SmoothedSeries row;
  row.x = {0, 16, 17, 20, 24, 40};
  row.values = row.x;
  row.kinds.assign(row.x.size(), 0);
  // The mark that may change sits on x = 17, inside the wide bucket of 16, 17 and 20.
  row.change_marks = {mark_held, mark_held, mark_may_change, mark_held, mark_held, mark_held};
  Side side;
  side.series = {row};
  build(side, plan);
  ASSERT_TRUE(side.banded);
  // 18 is the middle of 16 and 20, not the mean of the three points.
  ASSERT_EQ(side.chart.x_values, (std::vector<double>{0, 18, 24, 40}));
  // Both layouts are the same object, so the mark alone can end the count: column 0 is kept and
  // the column at 18 is not.
  EXPECT_EQ(count_unchanged_bucket_columns(side.env, side.env, side.xs, side.marks, {true}), 1u);
  // A mark 2 counts only in a held series.
  side.series[0].change_marks[2] = mark_new;
  build(side, plan);
  // Not held, so the new mark is passed over and all four columns count.
  EXPECT_EQ(count_unchanged_bucket_columns(side.env, side.env, side.xs, side.marks, {false}), 4u);
  EXPECT_EQ(count_unchanged_bucket_columns(side.env, side.env, side.xs, side.marks, {true}), 1u);
}

// Every start and every position of a single other mark, across word boundaries and the tail.
TEST(SkipMarks, StopsAtTheFirstOtherMark) {
  // The lengths lie around multiples of 8, the bytes in a 64-bit word: empty, tail alone, whole
  // words, and whole words with a tail.
  for (const std::size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 23u}) {
    // other == n means that no mark differs, so the skip should reach the end.
    for (std::size_t other = 0; other <= n; ++other) {
      std::vector<std::uint8_t> marks(n, mark_held);
      if (other < n) marks[other] = mark_new;
      for (std::size_t from = 0; from <= n; ++from) {
        // With n = 9 and other = 3, starting at 2 stops at 3, starting at 3 stays there, and
        // starting at 4 runs on to 9.
        const std::size_t want = from <= other ? std::min(other, n) : n;
        EXPECT_EQ(skip_marks(marks, from, mark_held), want) << n << " " << other << " " << from;
      }
    }
  }
  // The other mark lies in the tail after a full word, at index 9. In the second call the byte at
  // the start already differs, so the start itself comes back.
  const std::vector<std::uint8_t> tail = {2, 2, 2, 2, 2, 2, 2, 2, 2, 1};
  EXPECT_EQ(skip_marks(tail, 0, mark_new), 9u);
  EXPECT_EQ(skip_marks(tail, 3, mark_held), 3u);
}

}  // namespace
}  // namespace nolt_server::chart
