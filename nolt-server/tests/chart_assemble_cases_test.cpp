// Runner of the series assembly cases (tests/data/chart/assemble/*.cases). Rows come as in the
// other chart cases (sx opens a row; sv, sraw, skind, smark, sgap, slabel, srun, sxnan) with
// "plan FIELD VALUE" lines. "fn" picks what runs:
//   assemble (default)  every ComputedChart field: x_values, xr_min and xr_max (default NaN per
//                       column), and per series S: values, raw_values, band_min, band_max,
//                       nan_indices, nan_kinds (default empty), label, run_id, xnan_count
//   grid                plan_dense_step_grid over the rows' x: "grid none" or its columns
//   unique              sorted_unique_x over the rows' x
//   expand              expand_step_ranges of "ranges A:B ..."
//   first_changed       first_changed_grid_column of "previous", the rows and "held"
//   collect             the codec's collectors over "a", "b" and "start"
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nolt-server/src/chart/assemble.h"
#include "nolt-server/src/chart/chart_delta.h"
#include "nolt-server/src/chart/dense_grid.h"
#include "nolt-server/src/chart/numeric.h"
#include "nolt-server/tests/chart_support/case_file.h"
#include "nolt-server/tests/chart_support/runners.h"

namespace nolt_server::chart::test {
namespace {

// The spans point into the rows' own x arrays, so the rows must outlive the result and their x
// must not be resized meanwhile.
std::vector<std::span<const double>> x_arrays(const std::vector<SmoothedSeries>& rows) {
  std::vector<std::span<const double>> xs;
  for (const auto& r : rows) xs.emplace_back(r.x);
  return xs;
}

// expect_values works on doubles, so positions, kinds and 32-bit floats are widened first. A float
// widens exactly, so this step adds no rounding of its own.
template <typename T>
std::vector<double> as_doubles(const std::vector<T>& v) {
  return {v.begin(), v.end()};
}

// Per series S, the tokens after S of every "KEY S ..." line.
std::map<std::size_t, std::vector<std::string>> per_series(const Case& c, const std::string& key) {
  // Keyed by series number, so the lines may come in any order and leave series out. If a series
  // is named twice for one key, the later line wins. A line with no series number throws at the
  // at(0) below.
  std::map<std::size_t, std::vector<std::string>> out;
  for (const auto& l : c.lines) {
    if (l.key != key) continue;
    out[std::stoul(l.tokens.at(0))] = {l.tokens.begin() + 1, l.tokens.end()};
  }
  return out;
}

// A line missing from the case file is an expectation too: the array in question must then be
// empty, the text empty and the count zero. A case therefore cannot overlook an array that
// assembly fills unexpectedly.
void run_assemble(const Case& c) {
  const auto rows = series_of(c);
  const auto chart = assemble_chart_series(rows, plan_from_lines(c));
  const std::size_t n = chart.x_values.size();
  expect_values(chart.x_values, c.numbers("x_values"), 0, "x_values");
  // The default has one NaN for each column actually produced, so a range array of the wrong
  // length fails even when the case gives no xr lines.
  const std::vector<double> nans(n, canonical_nan);
  expect_values(chart.xr_min, c.has("xr_min") ? c.numbers("xr_min") : nans, 0, "xr_min");
  expect_values(chart.xr_max, c.has("xr_max") ? c.numbers("xr_max") : nans, 0, "xr_max");
  // Fatal, because the loop below indexes chart.series by row number.
  ASSERT_EQ(chart.series.size(), rows.size());
  const std::vector<std::string> arrays = {"values",   "raw_values",  "band_min",
                                           "band_max", "nan_indices", "nan_kinds"};
  // Expected tokens by field name and then by series number. They stay text until needed, since
  // labels and numbers share the same line form.
  std::map<std::string, std::map<std::size_t, std::vector<std::string>>> want;
  for (const auto& key : arrays) want[key] = per_series(c, key);
  for (const auto& key : {"label", "run_id", "xnan_count"}) want[key] = per_series(c, key);
  for (std::size_t s = 0; s < rows.size(); ++s) {
    const auto& out = chart.series[s];
    const auto numbers = [&](const std::string& key) {
      const auto it = want[key].find(s);
      return it == want[key].end() ? std::vector<double>{} : parse_numbers(it->second);
    };
    const auto text = [&](const std::string& key) {
      const auto it = want[key].find(s);
      // A line such as "label 0" with nothing behind the series number means an empty text.
      // Otherwise only the first token is compared.
      return it == want[key].end() || it->second.empty() ? std::string() : it->second[0];
    };
    const std::string what = " of series " + std::to_string(s);
    expect_values(out.values, numbers("values"), 0, "values" + what);
    expect_values(out.raw_values, numbers("raw_values"), 0, "raw_values" + what);
    expect_values(out.band_min, numbers("band_min"), 0, "band_min" + what);
    expect_values(out.band_max, numbers("band_max"), 0, "band_max" + what);
    expect_values(as_doubles(out.nan_positions), numbers("nan_indices"), 0, "nan_indices" + what);
    expect_values(as_doubles(out.nan_kinds), numbers("nan_kinds"), 0, "nan_kinds" + what);
    EXPECT_EQ(out.label, text("label")) << what;
    EXPECT_EQ(out.run_id, text("run_id")) << what;
    const auto xnan = numbers("xnan_count");
    EXPECT_EQ(out.xnan_count, xnan.empty() ? 0 : xnan[0]) << what;
  }
}

// The extent is computed from the same x arrays that go to the planner, so a case cannot state
// bounds that contradict its rows.
void run_grid(const Case& c) {
  const auto rows = series_of(c);
  const auto xs = x_arrays(rows);
  const auto [lo, hi] = x_extent(xs);
  const auto grid = plan_dense_step_grid(xs, plan_from_lines(c), lo, hi);
  // "none" has to be handled before the grid line is read as numbers, and it demands that the
  // planner returns no grid at all, not an empty one.
  if (c.text("grid") == "none") {
    EXPECT_FALSE(grid.has_value());
    return;
  }
  ASSERT_TRUE(grid.has_value());
  expect_values(*grid, c.numbers("grid"), 0, "grid");
}

// The expected list is compared with the merged x of all rows, so a value shared by several rows
// appears in it once.
void run_unique(const Case& c) {
  const auto rows = series_of(c);
  expect_values(sorted_unique_x(x_arrays(rows)), c.numbers("unique"), 0, "unique");
}

void run_expand(const Case& c) {
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  // Without a "ranges" line the list stays empty, and the expansion of no ranges is what gets
  // checked.
  if (const CaseLine* l = c.find("ranges")) {
    for (const auto& t : l->tokens) {
      // The search starts at the second character, so the first always belongs to the lower bound.
      // In "-3:4" the colon is found at index 2, giving -3 and 4. Bounds that are not numbers make
      // stoll throw.
      const auto colon = t.find(':', 1);
      ranges.emplace_back(std::stoll(t.substr(0, colon)), std::stoll(t.substr(colon + 1)));
    }
  }
  expect_values(expand_step_ranges(ranges), c.numbers("expect"), 0, "expanded");
}

// Change marks, x arrays and held flags are parallel lists with one entry per row, so "held" in
// the case file must follow the order of the rows.
void run_first_changed(const Case& c) {
  const auto rows = series_of(c);
  std::vector<std::span<const std::uint8_t>> marks;
  for (const auto& r : rows) marks.emplace_back(r.change_marks);
  std::vector<bool> held;
  // Any nonzero number in the case file means held.
  for (double h : c.numbers("held")) held.push_back(h != 0);
  const auto column = first_changed_grid_column(c.numbers("previous"), x_arrays(rows), marks, held);
  EXPECT_EQ(column, c.number("column"));
}

// The first two collectors read "a" alone. The third takes "a" and "b" together, beginning at
// "start", which must not be negative because it is converted to an unsigned index.
void run_collect(const Case& c) {
  using namespace nolt_server::chart;
  const auto a = c.numbers("a");
  const auto b = c.numbers("b");
  expect_values(collect_finite_values(a), c.numbers("finite"), 0, "finite");
  expect_values(as_doubles(collect_finite_as_f32(a)), c.numbers("as_f32"), 0, "as_f32");
  expect_values(
      as_doubles(collect_f32_at_finite_x(a, b, static_cast<std::size_t>(c.number("start")))),
      c.numbers("at_finite"), 0, "at_finite");
}

// Maps each accepted "fn" value to its runner; a new kind of case needs an entry here. The map is
// a local static, built at first use, so it does not depend on the order in which globals are
// initialised.
const std::map<std::string, CaseRunner>& runners() {
  static const std::map<std::string, CaseRunner> r = {{"assemble", run_assemble},
                                                      {"grid", run_grid},
                                                      {"unique", run_unique},
                                                      {"expand", run_expand},
                                                      {"first_changed", run_first_changed},
                                                      {"collect", run_collect}};
  return r;
}

class AssembleCase : public ::testing::TestWithParam<Case> {};

TEST_P(AssembleCase, Holds) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.file);
  const auto it = runners().find(c.text("fn", "assemble"));
  // An unknown name must stop the test here, since the next line dereferences the iterator. A
  // fatal check inside a runner leaves only that runner, and nothing follows it in this test.
  ASSERT_NE(it, runners().end()) << "unknown fn " << c.text("fn");
  it->second(c);
}

// Each case read from the directory becomes a test of its own, named after the case. googletest
// requires such names to be unique and made of letters, digits and underscores. The directory
// macro has to be a string literal, because it is joined to "/assemble" at compile time.
INSTANTIATE_TEST_SUITE_P(Files, AssembleCase,
                         ::testing::ValuesIn(read_case_files(NOLT_CHART_CASES_DIR "/assemble")),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nolt_server::chart::test
