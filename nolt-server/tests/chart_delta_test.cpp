/*
 * Checks how computed chart columns become messages: finite values are cut into runs, and each run
 * is sent as a start column, a length and its values. A start column limits the encoding to the
 * columns from there on, while the run starts stay absolute. Expected messages are written in text
 * format, parsed and serialized again, then compared with the encoder's bytes, so that signed
 * zeros and float rounding count as well. The last test covers inputs that are refused, down to
 * the wording of the error.
 */
#include "nolt-server/src/chart/chart_delta.h"

#include <cmath>
#include <limits>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace nolt_server::chart {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The encoding of `expected_text` (a ChartSeries or ChartResponse in text format).
template <typename M>
std::string bytes_of_text(const std::string& expected_text) {
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot stand in a function
  // that returns a string. A typing error in a case therefore shows up as its printed text as well
  // as a mismatch.
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(expected_text, &m)) << expected_text;
  return m.SerializeAsString();
}

// An infinity ends a run just as a NaN does: 1, 2, NaN, 4, inf, 6 gives runs at columns 0, 3 and 5
// with lengths 2, 1 and 1. Both zeros are finite and share one run.
TEST(ChartDelta, FiniteSegments) {
  struct Case {
    std::vector<double> values;
    std::vector<std::uint32_t> starts, lens;
  } cases[] = {
      {{}, {}, {}},
      {{kNaN, kNaN}, {}, {}},
      {{1, 2, kNaN, 4, kInf, 6}, {0, 3, 5}, {2, 1, 1}},
      {{-kInf, 1, 1, 1}, {1}, {3}},
      {{0.0, -0.0}, {0}, {2}},
  };
  for (const Case& c : cases) {
    const Segments s = finite_segments(c.values);
    EXPECT_EQ(s.starts, c.starts);
    EXPECT_EQ(s.lens, c.lens);
  }
}

// The label and run id must agree with the `id` prefix of the expected texts below, and the label
// also appears in the expected errors.
ComputedSeries series(std::vector<double> values) {
  ComputedSeries s;
  s.label = "loss";
  s.run_id = "r1";
  s.values = std::move(values);
  return s;
}

TEST(ChartDelta, SeriesEncodings) {
  struct Case {
    const char* what;
    ComputedSeries input;
    std::uint32_t start;
    std::string expected;  // ChartSeries in text format
  };
  // Takes the series by value and returns the changed copy, so a case can set further fields
  // inside the initializer of a const array.
  auto with = [](ComputedSeries s, auto change) {
    change(s);
    return s;
  };
  const std::string id = R"(label: "loss" run_id: "r1" )";
  const Case cases[] = {
      {"empty series keeps identity, count and markers",
       with(series({}),
            [](auto& s) {
              // Markers are not bounded by the number of values: 0 and 4 are both sent although
              // the series has no columns.
              s.nan_positions = {0, 4}, s.nan_kinds = {2, 3}, s.xnan_count = 7;
            }),
       0, id + "nan_indices: [0, 4] nan_kinds: [2, 3] xnan_count: 7"},
      {"all NaN: no runs, markers with kinds",
       with(series({kNaN, kNaN, kNaN}), [](auto& s) { s.nan_positions = {1}, s.nan_kinds = {1}; }),
       0, id + "nan_indices: 1 nan_kinds: 1"},
      {"runs from column 0", series({1, 2, kNaN, 4, kInf, 6}), 0,
       id + "seg_starts: [0, 3, 5] seg_lens: [2, 1, 1] values: [1, 2, 4, 6]"},
      {"runs from column 3 are absolute", series({1, 2, kNaN, 4, kInf, 6}), 3,
       id + "seg_starts: [3, 5] seg_lens: [1, 1] values: [4, 6]"},
      {"start beyond the last column",
       with(series({1, 2}),
            [](auto& s) {
              // Position 1 lies before the start and is dropped, while 5 and 9 stay. The count of
              // 2 is sent whole, as it is not tied to columns.
              s.raw_values = {1, 2}, s.band_min = {0, 0}, s.band_max = {3, 3},
              s.nan_positions = {1, 5, 9}, s.xnan_count = 2;
            }),
       5, id + "nan_indices: [5, 9] nan_kinds: [1, 1] xnan_count: 2"},
      {"a marker without a kind counts as NaN",
       with(series({}),
            [](auto& s) {
              // Kinds pair with positions before the cut: 2 goes with position 2 and is dropped
              // along with it, 3 goes with position 5, and position 9 has none left and gets 1.
              s.nan_positions = {2, 5, 9}, s.nan_kinds = {2, 3};
            }),
       5, id + "nan_indices: [5, 9] nan_kinds: [3, 1]"},
      {"raw values line up with shown values",
       with(series({1, kNaN, 3}),
            [](auto& s) {
              // The runs of the shown values choose the raw ones, so 20 is left out although it is
              // finite.
              s.raw_values = {10, 20, 30};
            }),
       0, id + "seg_starts: [0, 2] seg_lens: [1, 1] values: [1, 3] raw_values: [10, 30]"},
      {"raw values shorter than the values cover only their columns",
       with(series({1, 2, 3}),
            [](auto& s) {
              // The infinite raw value is sent as it is, because only the shown values decide
              // where a run ends.
              s.raw_values = {10, kInf};
            }),
       0, id + "seg_starts: 0 seg_lens: 3 values: [1, 2, 3] raw_values: [10, inf]"},
      {"values narrow to 32-bit floats", series({0.1}), 0,
       id + "seg_starts: 0 seg_lens: 1 values: 0.1"},
      {"one-value buckets send no band; a band around the value, or where none is shown, does",
       with(series({5, 5, kNaN, 5}),
            [](auto& s) {
              // Column 0 has the band 5 to 5 around the value 5 and sends nothing. Columns 1 and 2
              // send 4 to 6, the second without a shown value. In column 3 the NaN lower bound
              // means no band, whatever the upper one holds.
              s.band_min = {5, 4, 4, kNaN}, s.band_max = {5, 6, 6, 6};
            }),
       0,
       id + "seg_starts: [0, 3] seg_lens: [2, 1] values: [5, 5, 5] band_seg_starts: 1 "
            "band_seg_lens: 2 band_min: [4, 4] band_max: [6, 6]"},
      {"-0 and +0 differ bit for bit",
       with(series({0.0}), [](auto& s) { s.band_min = {-0.0}, s.band_max = {0.0}; }), 0,
       id + "seg_starts: 0 seg_lens: 1 values: 0 band_seg_starts: 0 band_seg_lens: 1 "
            "band_min: -0 band_max: 0"},
      {"band from a start column",
       with(series({1, 2, 3}),
            [](auto& s) {
              s.band_min = {0, 0, 0}, s.band_max = {9, 9, 9};
            }),
       2,
       id + "seg_starts: 2 seg_lens: 1 values: 3 band_seg_starts: 2 band_seg_lens: 1 "
            "band_min: 0 band_max: 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = encode_chart_series(c.input, c.start);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(out->SerializeAsString(), bytes_of_text<nolt::ChartSeries>(c.expected))
        << out->ShortDebugString();
  }
}

TEST(ChartDelta, RawNaNLeavesAsTheCanonicalQuietNaN) {
  ComputedSeries s = series({1});
  // The payload 0x123 sits in the low bits that narrowing to a float drops, but the sign would
  // usually survive a plain cast and give 0xFFC00000. The finite value 1 is needed to put column 0
  // into a run, without which no raw value is sent.
  s.raw_values = {-std::nan("0x123")};
  auto out = encode_chart_series(s, 0);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->raw_values_size(), 1);
  const float raw = out->raw_values(0);
  std::uint32_t bits;
  // Compared as bits, since a NaN is unequal even to itself and a float comparison could not tell
  // the sign.
  std::memcpy(&bits, &raw, 4);
  EXPECT_EQ(bits, 0x7FC00000u);
}

TEST(ChartDelta, XAxisRuns) {
  ComputedChart chart;
  chart.x_values = {0, 1, 2, 3, 4};
  // NaN on both sides marks a column without a range, which splits the axis into runs at 0 and 3,
  // each of length 2.
  chart.xr_min = {0, 0.5, kNaN, 2.5, 3.5};
  chart.xr_max = {0.4, 1.5, kNaN, 3.0, 4.5};
  nolt::ChartResponse full, delta, unchanged;
  ASSERT_TRUE(encode_chart_x_axis(chart, 0, full).has_value());
  EXPECT_EQ(full.SerializeAsString(), bytes_of_text<nolt::ChartResponse>(
                                          "xr_seg_starts: [0, 3] xr_seg_lens: [2, 2] "
                                          "xr_min: [0, 0.5, 2.5, 3.5] xr_max: [0.4, 1.5, 3, 4.5]"));
  ASSERT_TRUE(encode_chart_x_axis(chart, 3, delta).has_value());
  EXPECT_EQ(delta.SerializeAsString(),
            bytes_of_text<nolt::ChartResponse>(
                "xr_seg_starts: 3 xr_seg_lens: 2 xr_min: [2.5, 3.5] xr_max: [3, 4.5]"));
  // A delta from the end carries no column data.
  ASSERT_TRUE(encode_chart_x_axis(chart, 5, unchanged).has_value());
  // Zero bytes means that no field was set. Column 5 is one past the last and still a valid start.
  EXPECT_EQ(unchanged.ByteSizeLong(), 0u);
}

TEST(ChartDelta, RefusesInputsWhoseListsWouldNotLineUp) {
  struct Case {
    const char* what;
    ComputedSeries input;
    std::string error;
  };
  // The three finite values stay fixed, so only the two bound lists decide whether a case is
  // refused.
  auto banded = [](std::vector<double> lo, std::vector<double> hi) {
    ComputedSeries s = series({1, 2, 3});
    s.band_min = std::move(lo);
    s.band_max = std::move(hi);
    return s;
  };
  // The three numbers in the length errors are the sizes of band_min, band_max and values. A NaN
  // upper bound beside a finite lower one is refused, unlike a NaN lower bound, which stands for
  // no band.
  const Case cases[] = {
      {"band shorter than values", banded({0, 0}, {4, 4, 4}),
       "chart series loss: band_min and band_max must both be empty or at least as long as "
       "values (2, 3 and 3 columns)"},
      {"one bound list empty", banded({0, 0, 0}, {}),
       "chart series loss: band_min and band_max must both be empty or at least as long as "
       "values (3, 0 and 3 columns)"},
      {"upper bound missing", banded({0, 0, 0}, {4, kNaN, 4}),
       "chart series loss: band bounds at column 1 are not both finite (0, nan)"},
      {"infinite lower bound", banded({0, -kInf, 0}, {4, 4, 4}),
       "chart series loss: band bounds at column 1 are not both finite (-inf, 4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = encode_chart_series(c.input, 0);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().to_string(), c.error);
  }

  ComputedChart chart;
  chart.x_values = {0, 1, 2};
  chart.xr_min = {0, 1, 2};
  // Column 1 has a lower end but no upper one, so it is neither a range nor an absent one.
  chart.xr_max = {0, kNaN, 2};
  nolt::ChartResponse answer;
  EXPECT_EQ(encode_chart_x_axis(chart, 0, answer).error().to_string(),
            "chart x range at column 1 is not present on both sides");
  // A list that ends early counts as missing its later columns: columns 0 and 1 match, and column
  // 2 is the first with one side only.
  chart.xr_max = {0, 1};
  EXPECT_EQ(encode_chart_x_axis(chart, 0, answer).error().to_string(),
            "chart x range at column 2 is not present on both sides");
  // With both lists whole again, only the start column decides: 3 equals the column count and is
  // accepted, 4 is the first to be refused.
  chart.xr_max = {0, 1, 2};
  EXPECT_TRUE(encode_chart_x_axis(chart, 3, answer).has_value());
  EXPECT_EQ(encode_chart_x_axis(chart, 4, answer).error().to_string(),
            "chart delta from column 4 is beyond the chart's 3 columns");
}

}  // namespace
}  // namespace nolt_server::chart
