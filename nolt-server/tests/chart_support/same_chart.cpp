/*
 * Compares two computed charts column by column and series by series, using bits for the doubles
 * so that identical NaNs match while -0 and +0 do not, and going on after most mismatches so that
 * one run reports several.
 */
#include "nolt-server/tests/chart_support/same_chart.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

namespace nolt_server::chart::test {

void expect_same_chart(const nolt_server::chart::ComputedChart& a,
                       const nolt_server::chart::ComputedChart& b) {
  // Vector == would call two identical NaNs different, and missing values may be NaN. A length
  // mismatch counts as a difference, before y is indexed.
  const auto same = [](const std::vector<double>& x, const std::vector<double>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (std::bit_cast<std::uint64_t>(x[i]) != std::bit_cast<std::uint64_t>(y[i])) return false;
    }
    return true;
  };
  EXPECT_TRUE(same(a.x_values, b.x_values));
  EXPECT_TRUE(same(a.xr_min, b.xr_min));
  EXPECT_TRUE(same(a.xr_max, b.xr_max));
  // The loop below indexes b by a's positions, so differing series counts must stop the
  // comparison.
  ASSERT_EQ(a.series.size(), b.series.size());
  for (std::size_t k = 0; k < a.series.size(); ++k) {
    const auto& s = a.series[k];
    const auto& t = b.series[k];
    EXPECT_EQ(s.label, t.label);
    EXPECT_EQ(s.run_id, t.run_id);
    EXPECT_TRUE(same(s.values, t.values)) << "values of " << k;
    EXPECT_TRUE(same(s.raw_values, t.raw_values)) << "raw of " << k;
    EXPECT_TRUE(same(s.band_min, t.band_min)) << "band_min of " << k;
    EXPECT_TRUE(same(s.band_max, t.band_max)) << "band_max of " << k;
    EXPECT_EQ(s.nan_positions, t.nan_positions) << "markers of " << k;
    EXPECT_EQ(s.nan_kinds, t.nan_kinds) << "kinds of " << k;
    EXPECT_EQ(s.xnan_count, t.xnan_count);
  }
}

}  // namespace nolt_server::chart::test
