// Bucketing on x values at the edges of the f64 and int64 ranges: every layout keeps its
// per-column arrays at the column count, its markers inside it, and its NaNs canonical.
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
#include "nolt-server/src/chart/numeric.h"
#include "nolt-server/src/chart/smoothed_series.h"

namespace nolt_server::chart {
namespace {

// An empty array passes only where the caller lets the layout leave it out, as with the bands. The
// ASSERT returns from this helper alone, so a wrong size skips the NaN check while the caller goes
// on. NaNs are compared by bits because no NaN equals itself.
void expect_column_arrays(const std::vector<double>& v, std::size_t ncols, bool may_be_empty) {
  if (may_be_empty && v.empty()) return;
  ASSERT_EQ(v.size(), ncols);
  for (double d : v) {
    if (std::isnan(d)) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(d), canonical_nan_bits);
    }
  }
}

// Rows of x values at the edges of the ranges under random plans: every banded layout keeps its
// per-column arrays at the column count. With `falling`, each row's x come in random order, which
// no caller hands the layout today.
void expect_consistent_banded_layouts(bool falling) {
  const double big = std::numeric_limits<double>::max();
  // The values rise, so a row taking some of them in this order ascends unless it is shuffled. The
  // span from -big to big overflows to infinity, 9223372036854775807.0 rounds up to 2^63, one past
  // the largest int64, and 1e-310 is subnormal.
  const std::vector<double> pool = {
      -big, -9223372036854775808.0, -1e18, -3, -1, -0.0, 0, 1e-310, 0.5, 1, 2, 3,
      1000, 9223372036854775807.0,  1e300, big};
  std::mt19937_64 rng(3);
  for (int round = 0; round < 2000; ++round) {
    std::vector<SmoothedSeries> series(1 + rng() % 3);
    for (auto& s : series) {
      for (double v : pool) {
        if (rng() % 2 == 0) s.x.push_back(v);
      }
      if (falling) std::shuffle(s.x.begin(), s.x.end(), rng);
      for (std::size_t i = 0; i < s.x.size(); ++i) {
        const int pick = static_cast<int>(rng() % 5);
        // One value in five on average is a NaN with a payload of its own, so a layout that copied
        // its bits through would fail the canonical check. The other picks give 1.5 to 6.
        s.values.push_back(pick == 0 ? std::bit_cast<double>(0x7FF4000000000001ULL) : 1.5 * pick);
        s.kinds.push_back(pick == 0 ? 1 : 0);
      }
      // The positions are out of order unless the row starts at -big, and then the first two are
      // duplicates.
      if (!s.x.empty() && rng() % 3 == 0) s.x_gap_positions = {s.x.front(), -big, big};
    }
    ChartPlan plan;
    plan.steps_axis = rng() % 2 == 0;
    plan.log_buckets = rng() % 2 == 0;
    plan.zero_shift_allowed = plan.log_buckets && rng() % 2 == 0;
    plan.target_resolution = static_cast<std::uint32_t>(1 + rng() % 6);
    std::vector<std::span<const double>> xs;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (const auto& s : series) {
      xs.emplace_back(s.x);
      if (s.x.empty()) continue;
      // Both ends are searched for because a shuffled row need not start at its smallest x.
      const auto [row_lo, row_hi] = std::minmax_element(s.x.begin(), s.x.end());
      lo = std::min(lo, *row_lo);
      hi = std::max(hi, *row_hi);
    }
    // With no x at all, lo stays +infinity and hi -infinity; with one distinct x they are equal,
    // and -0.0 and 0 count as equal too. Such rounds have no range to divide and are skipped.
    if (!(lo < hi)) continue;
    const BucketSpec spec = plan_log_buckets(xs, plan, lo, hi);
    ASSERT_LE(spec.count, 64u * 1024u) << "round " << round;
    const BucketEnvelopes env = bucket_envelopes(xs, spec, plan.steps_axis);
    ASSERT_EQ(env.wide.size(), spec.count);
    bool banded = false;
    // Only a plan with at least one wide bucket whose lower envelope is finite goes on to the
    // banded assembly.
    for (std::size_t i = 0; i < env.wide.size(); ++i) {
      banded = banded || (env.wide[i] != 0 && std::isfinite(env.env_min[i]));
    }
    if (!banded) continue;
    const auto chart = assemble_banded_columns(series, env, rng() % 2 == 0);
    const std::size_t ncols = chart.x_values.size();
    expect_column_arrays(chart.xr_min, ncols, false);
    expect_column_arrays(chart.xr_max, ncols, false);
    for (const auto& s : chart.series) {
      expect_column_arrays(s.values, ncols, false);
      expect_column_arrays(s.band_min, ncols, true);
      expect_column_arrays(s.band_max, ncols, true);
      EXPECT_EQ(s.band_min.size(), s.band_max.size());
      ASSERT_EQ(s.nan_positions.size(), s.nan_kinds.size());
      for (std::size_t k = 0; k < s.nan_positions.size(); ++k) {
        EXPECT_LT(s.nan_positions[k], ncols);
        // Strictly rising positions mean that no column is marked twice; k - 1 would wrap at k =
        // 0.
        if (k > 0) {
          EXPECT_LT(s.nan_positions[k - 1], s.nan_positions[k]);
        }
      }
    }
  }
}

TEST(BucketingBadInput, ExtremeXKeepsLayoutsConsistent) {
  expect_consistent_banded_layouts(false);
}

TEST(BucketingBadInput, FallingXKeepsLayoutsConsistent) {
  expect_consistent_banded_layouts(true);
}

// The placer's reciprocal of a power-of-two width places every x where the division does.
TEST(BucketPlacer, AgreesWithBucketIndex) {
  std::mt19937_64 rng(5);
  const double odd[] = {0.0,   -0.0,   1e-320, -1e-320,
                        1e308, -1e308, NAN,    std::numeric_limits<double>::infinity()};
  // The exponents reach both ends of the double range. For 2^-1074 and 2^-1030 the reciprocal
  // overflows to infinity, while for 2^1023 it is the subnormal 2^-1023, still exact.
  for (int e : {-1074, -1030, -1022, -20, 0, 3, 33, 900, 1023}) {
    BucketSpec spec;
    spec.width = std::ldexp(1.0, e);
    // The cast comes before the subtraction because rng() is unsigned: a remainder of 5 less 1000
    // would wrap to almost 2^64 instead of giving -995.
    spec.origin = static_cast<double>(static_cast<std::int64_t>(rng() % 2000) - 1000);
    spec.count = 100;
    const BucketPlacer placer(spec);
    for (int k = 0; k < 2000; ++k) {
      const double x = k < 8 ? odd[k] : std::bit_cast<double>(rng());
      const auto want = bucket_index(spec, x);
      const auto got = placer.index(x);
      ASSERT_EQ(want.has_value(), got.has_value());
      EXPECT_EQ(*want, *got) << "width 2^" << e << " x " << x;
    }
  }
}

}  // namespace
}  // namespace nolt_server::chart
