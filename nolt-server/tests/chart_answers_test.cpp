/*
 * Checks how a computed chart is digested, packed into a full or delta answer, and compared with
 * the chart a client already holds. Small charts and rows are built by helpers, and the rows' old
 * point counts decide which series count as held. The digests tested first return as the result
 * hashes of a delta answer. The comparison cases then fix what must be equal, bit for bit, before
 * the column at which a delta starts.
 */
#include "nolt-server/src/chart/answers.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nolt_server::chart {
namespace {

using nolt_server::chart::ComputedChart;
using nolt_server::chart::ComputedSeries;

// One shared NaN keeps its bit pattern the same wherever it is used, which matters because digests
// and comparisons look at bits.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Writes an expected digest as a list of 64-bit words, so that each case shows the exact layout
// that is fed in. Changing the order or number of words changes the result.
std::uint64_t words_digest(std::initializer_list<std::uint64_t> words) {
  WordDigest d;
  for (auto w : words) d.add(w);
  return d.value();
}

// Layout of a series: the value count and the bits of the values, three more arrays, then the
// marker count and one word per marker. Each of the three arrays opens with its number times 2^32
// plus its length, so the same numbers in another array give another digest.
TEST(ChartDigest, WordsNotBytes) {
  struct Case {
    std::string name;
    ComputedSeries series;
    std::uint64_t expected;
  };
  ComputedSeries values;
  values.values = {1.5, nan};
  ComputedSeries markers;
  markers.nan_positions = {3, 7};
  markers.nan_kinds = {2};
  ComputedSeries band;
  band.band_min = {0.5};
  band.band_max = {2.0};
  // For the band row, band_min is array 2 with one entry: 2 * 4294967296 + 1 = 8589934593. A
  // marker packs its position into the upper half and its kind into the lower, so position 3 with
  // kind 2 is 3 * 4294967296 + 2.
  const Case cases[] = {
      {"empty series", {}, words_digest({0, 4294967296, 8589934592, 12884901888, 0})},
      {"values as their bits", values,
       words_digest({2, std::bit_cast<std::uint64_t>(1.5), std::bit_cast<std::uint64_t>(nan),
                     4294967296, 8589934592, 12884901888, 0})},
      {"a marker without a kind digests as kind 1", markers,
       words_digest({0, 4294967296, 8589934592, 12884901888, 2, 3 * 4294967296ULL + 2,
                     7 * 4294967296ULL + 1})},
      {"band lengths carry their array number", band,
       words_digest({0, 4294967296, 8589934593, std::bit_cast<std::uint64_t>(0.5), 12884901889,
                     std::bit_cast<std::uint64_t>(2.0), 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(fnv1a64_words(c.series), c.expected) << c.name;
  // With no words added, the digest is still the FNV-1a 64-bit offset basis.
  EXPECT_EQ(words_digest({}), 14695981039346656037ULL);

  // Starting from a copy leaves the three fields set below as the only difference between the two
  // series.
  ComputedSeries named = values;
  named.label = "other";
  named.run_id = "r";
  named.xnan_count = 4;
  EXPECT_EQ(fnv1a64_words(named), fnv1a64_words(values)) << "label, run and xnan_count stay out";

  ComputedChart chart;
  chart.x_values = {1, 2};
  chart.xr_min = {nan, 1};
  chart.xr_max = {nan, 3};
  const auto b = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  // After one leading word, x_values, xr_min and xr_max follow in this order, each as a plain
  // length and then its bits. Unlike in the series digest, these lengths carry no array number.
  EXPECT_EQ(chart_x_digest(chart),
            words_digest({2, 2, b(1), b(2), 2, b(nan), b(1), 2, b(nan), b(3)}));
}

// A row counts as held when old_points is above zero, or when it has no points now but has_old is
// set. Only the length of x is meaningful here; its zeros are filler.
SmoothedSeries row(std::uint64_t old_points, std::size_t points, bool has_old = false) {
  SmoothedSeries r;
  r.old_point_count = old_points;
  r.x.assign(points, 0.0);
  r.has_old_points = has_old;
  return r;
}

// Series i holds i+1, i+2, i+3, so no two series are equal and a mixed-up index shows in values
// and hashes.
ComputedChart three_column_chart(std::size_t series) {
  ComputedChart c;
  c.x_values = {1, 2, 3};
  for (std::size_t i = 0; i < series; ++i) {
    ComputedSeries s;
    s.label = "s" + std::to_string(i);
    s.values = {1.0 + i, 2.0 + i, 3.0 + i};
    c.series.push_back(s);
  }
  return c;
}

TEST(ChartAnswer, DeltaAndUnchangedForms) {
  const ComputedChart chart = three_column_chart(3);
  // The middle row is empty but was held before, so it still takes a cached index, and the result
  // is 0, 1, 2 without a gap.
  const std::vector<SmoothedSeries> held_rows = {row(2, 3), row(0, 0, true), row(1, 3)};
  // from_col equals the column count, so there is nothing left to send: the answer is a delta with
  // empty x and values.
  auto unchanged = digest_chart_answer(chart, 3, held_rows);
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(unchanged->delta());
  EXPECT_EQ(unchanged->from_col(), 3u);
  EXPECT_TRUE(unchanged->x_values().empty());
  EXPECT_EQ(std::vector<int>(unchanged->splice_from_cached().begin(),
                             unchanged->splice_from_cached().end()),
            (std::vector<int>{0, 1, 2}));
  for (const auto& s : unchanged->series()) EXPECT_TRUE(s.values().empty());
  ASSERT_TRUE(unchanged->has_result_x_hash());
  // The hashes describe the complete chart after splicing, not the columns that travel, so they
  // are present and full even when no column is sent.
  EXPECT_EQ(unchanged->result_x_hash(), chart_x_digest(chart));
  ASSERT_EQ(unchanged->result_series_hashes_size(), 3);
  EXPECT_EQ(unchanged->result_series_hashes(1), fnv1a64_words(chart.series[1]));

  // The middle row has points but no old ones, so it is new and gets -1. The row after it takes
  // cached index 1, not 2, because only held rows advance the count.
  const std::vector<SmoothedSeries> middle_new = {row(2, 3), row(0, 3), row(1, 3)};
  auto delta = digest_chart_answer(chart, 1, middle_new);
  ASSERT_TRUE(delta);
  EXPECT_EQ(
      std::vector<int>(delta->splice_from_cached().begin(), delta->splice_from_cached().end()),
      (std::vector<int>{0, -1, 1}));
  EXPECT_EQ(delta->series(0).values_size(), 2) << "a held series from from_col";
  EXPECT_EQ(delta->series(1).values_size(), 3) << "a new series from column 0";
  EXPECT_EQ(std::vector<double>(delta->x_values().begin(), delta->x_values().end()),
            (std::vector<double>{2, 3}));

  // A full answer carries no splice list and no hashes, as there is nothing cached to join it to.
  auto full = build_full_chart_answer(chart);
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->delta() || full->has_result_x_hash() || full->banded());
  EXPECT_EQ(full->x_values_size(), 3);
  EXPECT_TRUE(full->splice_from_cached().empty() && full->result_series_hashes().empty());

  ComputedChart banded = chart;
  // A band on a single series is enough to flag the whole answer, in the full form and in the
  // delta form alike.
  banded.series[2].band_min = {0, 1, 2};
  banded.series[2].band_max = {2, 3, 4};
  EXPECT_TRUE(build_full_chart_answer(banded)->banded());
  EXPECT_TRUE(digest_chart_answer(banded, 0, middle_new)->banded());
}

TEST(ChartAnswer, ComparisonCases) {
  using Edit = std::function<void(ComputedChart & old, ComputedChart & current)>;
  struct Case {
    std::string name;
    Edit edit;
    std::uint64_t from_col;
    bool equal;
  };
  // from_col is 2 in nearly all rows, so of the three columns 0 and 1 must match and column 2 may
  // change freely.
  const Case cases[] = {
      {"same", [](auto&, auto&) {}, 2, true},
      {"a change at from_col is allowed", [](auto&, auto& n) { n.series[0].values[2] = 9; }, 2,
       true},
      {"a change before from_col is not", [](auto&, auto& n) { n.series[0].values[1] = 9; }, 2,
       false},
      {"+0 and -0 differ",
       [](auto& o, auto& n) {
         // These two compare equal with ==, so the row fails if the comparison ever stops using
         // bits.
         o.series[0].values[0] = 0.0;
         n.series[0].values[0] = -0.0;
       },
       2, false},
      {"NaN with the same bits is equal",
       [](auto& o, auto& n) { o.series[0].values[0] = n.series[0].values[0] = nan; }, 2, true},
      {"empty old raw values match leading NaN",
       [](auto&, auto& n) {
         // The old side has no raw values, which reads as NaN in each column. Columns 0 and 1
         // agree with that, and the 5 lies at from_col.
         n.series[0].raw_values = {nan, nan, 5};
       },
       2, true},
      {"empty old raw values do not match a number",
       [](auto&, auto& n) {
         n.series[0].raw_values = {nan, 4, 5};
       },
       2, false},
      {"an empty new array matches only an empty old one",
       [](auto& o, auto&) {
         // The rule does not work in reverse: a new empty array is not read as NaN, even when the
         // old one holds nothing else.
         o.series[0].raw_values = {nan, nan, nan};
       },
       2, false},
      {"an x value before from_col", [](auto&, auto& n) { n.x_values[0] = 0.5; }, 2, false},
      {"old too short for from_col", [](auto& o, auto&) { o.x_values.pop_back(); }, 3, false},
      {"x ranges of different lengths below from_col",
       [](auto& o, auto& n) {
         // Column 1 has a new range entry and no old one, so the arrays cannot agree below column
         // 2.
         o.xr_min = {1};
         n.xr_min = {1, 2};
       },
       2, false},
      {"x ranges equal up to from_col",
       [](auto& o, auto& n) {
         o.xr_min = {1, 2};
         n.xr_min = {1, 2, 3};
       },
       2, true},
      {"a marker before from_col",
       [](auto&, auto& n) {
         n.series[0].nan_positions = {1};
         n.series[0].nan_kinds = {2};
       },
       2, false},
      {"a marker kind, the missing one counting 1",
       [](auto& o, auto& n) {
         o.series[0].nan_positions = {0};
         n.series[0].nan_positions = {0};
         n.series[0].nan_kinds = {1};
       },
       2, true},
      {"a marker at from_col is allowed", [](auto&, auto& n) { n.series[0].nan_positions = {2}; },
       2, true},
      {"a series count that differs from the held rows",
       [](auto& o, auto&) { o.series.pop_back(); }, 2, false},
  };
  for (const auto& c : cases) {
    // Both charts are built afresh for each case, since the edits change them in place.
    ComputedChart old = three_column_chart(2);
    ComputedChart current = three_column_chart(2);
    c.edit(old, current);
    // Both rows are held, so the old chart must have exactly two series.
    const std::vector<SmoothedSeries> rows = {row(3, 3), row(3, 3)};
    EXPECT_EQ(compare_chart_answers(old, current, c.from_col, rows), c.equal) << c.name;
  }
  // Old series line up with the held rows only.
  ComputedChart old = three_column_chart(1);
  ComputedChart current = three_column_chart(2);
  // Row 0 is new, so its 7s are not compared with anything, even though from_col 3 covers all
  // columns. Row 1 is the first held row and is matched with old series 0, whose values it was
  // given.
  current.series[0].values = {7, 7, 7};
  current.series[1].values = old.series[0].values;
  EXPECT_TRUE(compare_chart_answers(old, current, 3, std::vector{row(0, 3), row(2, 3)}));
}

}  // namespace
}  // namespace nolt_server::chart
