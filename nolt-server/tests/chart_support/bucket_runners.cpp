// Case runners of the x-gap markers and the bucketing.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nolt-server/src/chart/banded_columns.h"
#include "nolt-server/src/chart/bucket_envelopes.h"
#include "nolt-server/src/chart/buckets.h"
#include "nolt-server/src/chart/x_gap_markers.h"
#include "nolt-server/tests/chart_support/runners.h"

namespace nolt_server::chart::test {
namespace {

// Every 32-bit unsigned value is exact as a double, so the zero tolerance used by the callers
// compares integers without rounding.
std::vector<double> as_doubles(const std::vector<std::uint32_t>& v) {
  return {v.begin(), v.end()};
}

// Each token of the markers line is a pair such as 12:3, split at the colon into the two fields of
// a ColumnMarker. A case without that line runs with no markers, and the results are read back
// from s.
void run_gap_markers(const Case& c) {
  std::vector<ColumnMarker> markers;
  if (const CaseLine* l = c.find("markers")) {
    for (const auto& t : l->tokens) {
      const auto colon = t.find(':');
      markers.push_back({static_cast<std::uint32_t>(std::stoul(t.substr(0, colon))),
                         static_cast<std::uint32_t>(std::stoul(t.substr(colon + 1)))});
    }
  }
  nolt_server::chart::ComputedSeries s;
  attach_x_gap_markers(markers, c.numbers("positions"), c.numbers("columns"), s);
  expect_values(as_doubles(s.nan_positions), c.numbers("indices"), 0, "indices");
  expect_values(as_doubles(s.nan_kinds), c.numbers("kinds"), 0, "kinds");
}

// A line the case leaves out counts as 0, which switches its flag off. A flag is on for any number
// other than zero.
ChartPlan plan_of(const Case& c) {
  ChartPlan plan;
  plan.target_resolution = static_cast<std::uint32_t>(std::stoull(c.text("target", "0")));
  plan.steps_axis = c.number("steps_axis") != 0;
  plan.log_buckets = c.number("log") != 0;
  plan.zero_shift_allowed = c.number("zero_shift_allowed") != 0;
  return plan;
}

// The spans view the x vectors inside series and own nothing, so series must stay alive and
// unchanged while they are in use.
std::vector<std::span<const double>> x_arrays(const std::vector<SmoothedSeries>& series) {
  std::vector<std::span<const double>> xs;
  for (const auto& s : series) xs.emplace_back(s.x);
  return xs;
}

// The default bounds are the smallest first x and the largest last x, which relies on each x being
// ascending. Series running 1 to 9 and 4 to 20 give 1 and 20. The xmin and xmax lines override
// them.
BucketSpec planned(const Case& c, const std::vector<SmoothedSeries>& series) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (const auto& s : series) {
    // An empty series has no front or back to read. If all are empty, the bounds stay at plus and
    // minus infinity unless the case sets them.
    if (s.x.empty()) continue;
    lo = std::min(lo, s.x.front());
    hi = std::max(hi, s.x.back());
  }
  const auto xs = x_arrays(series);
  return plan_log_buckets(xs, plan_of(c), c.number("xmin", lo), c.number("xmax", hi));
}

// Flattens the spec to named doubles so that expect_fields can match them against the spec line; a
// log kind reads as 1 and a linear one as 0.
void check_spec(const Case& c, const BucketSpec& spec) {
  const std::map<std::string, double> got = {{"kind", spec.kind == BucketKind::log ? 1.0 : 0.0},
                                             {"zero_shift", spec.zero_shift ? 1.0 : 0.0},
                                             {"levels", spec.levels},
                                             {"origin", spec.origin},
                                             {"width", spec.width},
                                             {"offset", static_cast<double>(spec.offset)},
                                             {"count", static_cast<double>(spec.count)}};
  expect_fields(c, "spec", got);
}

void run_bucket_plan(const Case& c) {
  check_spec(c, planned(c, series_of(c)));
}

// Fills the spec from the case itself, so bucket_index is tested apart from the planner.
void run_bucket_index(const Case& c) {
  BucketSpec spec;
  spec.kind = c.text("kind") == "log" ? BucketKind::log : BucketKind::linear;
  spec.zero_shift = c.number("zero_shift") != 0;
  spec.levels = static_cast<std::uint32_t>(c.number("levels"));
  spec.origin = c.number("origin");
  spec.width = c.number("width");
  // Parsed as an integer, because a trip through double would round large offsets:
  // 9007199254740993 would become 9007199254740992.
  spec.offset = std::stoll(c.text("offset", "0"));
  spec.count = static_cast<std::uint64_t>(c.number("count"));
  const auto in = c.numbers("in");
  const auto& want = c.find("expect")->tokens;
  ASSERT_EQ(in.size(), want.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto r = bucket_index(spec, in[i]);
    // Compared as text, which keeps the index exact and lets the token none stand for an x that
    // gets no bucket.
    EXPECT_EQ(r ? std::to_string(*r) : "none", want[i]) << "x " << show_bits(in[i]);
  }
}

// Plans the buckets, computes the envelopes and assembles the banded columns.
void run_banded(const Case& c) {
  // Owns the x arrays that xs views below, so it has to live through both the envelope and the
  // assembly step.
  const auto series = series_of(c);
  const BucketSpec spec = planned(c, series);
  check_spec(c, spec);
  const auto xs = x_arrays(series);
  const BucketEnvelopes env = bucket_envelopes(xs, spec, plan_of(c).steps_axis);
  // Each expectation is checked only if the case has its line, so a case can pin down a single
  // column. The tolerance is 0 throughout.
  if (c.has("exact_x")) expect_values(env.exact_x, c.numbers("exact_x"), 0, "exact_x");
  if (c.has("wide")) {
    expect_values(std::vector<double>(env.wide.begin(), env.wide.end()), c.numbers("wide"), 0,
                  "wide");
  }
  if (c.has("env_min")) expect_values(env.env_min, c.numbers("env_min"), 0, "env_min");
  if (c.has("env_max")) expect_values(env.env_max, c.numbers("env_max"), 0, "env_max");
  // Without x_values the case ends at the envelopes, and any lines about the assembled chart go
  // unchecked.
  if (!c.has("x_values")) return;
  const auto chart = assemble_banded_columns(series, env, c.number("smoothing") != 0);
  expect_values(chart.x_values, c.numbers("x_values"), 0, "x_values");
  if (c.has("xr_min")) expect_values(chart.xr_min, c.numbers("xr_min"), 0, "xr_min");
  if (c.has("xr_max")) expect_values(chart.xr_max, c.numbers("xr_max"), 0, "xr_max");
  // Walks the lines instead of using find, because a key may appear once per series and find
  // returns only the first. The leading token is the series index: "values 1 2.5 nan" expects 2.5
  // and NaN from series 1.
  for (const auto& l : c.lines) {
    static const std::vector<std::string> fields = {"values",      "band_min",  "band_max",
                                                    "nan_indices", "nan_kinds", "raw_values"};
    if (std::find(fields.begin(), fields.end(), l.key) == fields.end()) continue;
    const auto s = std::stoul(l.tokens.at(0));
    // Leaves the runner before the index is used on the vector.
    ASSERT_LT(s, chart.series.size());
    const auto& out = chart.series[s];
    const std::vector<std::string> rest(l.tokens.begin() + 1, l.tokens.end());
    const auto want = parse_numbers(rest);
    const std::string what = l.key + " of series " + std::to_string(s);
    if (l.key == "values") expect_values(out.values, want, 0, what);
    if (l.key == "band_min") expect_values(out.band_min, want, 0, what);
    if (l.key == "band_max") expect_values(out.band_max, want, 0, what);
    if (l.key == "raw_values") expect_values(out.raw_values, want, 0, what);
    if (l.key == "nan_indices") expect_values(as_doubles(out.nan_positions), want, 0, what);
    if (l.key == "nan_kinds") expect_values(as_doubles(out.nan_kinds), want, 0, what);
  }
}

}  // namespace

// Reads the lines in order: sx opens a new series and the other keys apply to the latest one, so
// their place in the case matters. Lines before the first sx are skipped.
std::vector<SmoothedSeries> series_of(const Case& c) {
  std::vector<SmoothedSeries> out;
  for (const auto& l : c.lines) {
    if (l.key == "sx") {
      out.emplace_back();
      out.back().x = parse_numbers(l.tokens);
      // Defaults sized to x, so a case about x alone needs no further lines; a later sv, skind or
      // smark replaces them whole.
      out.back().values = out.back().x;
      out.back().kinds.assign(out.back().x.size(), 0);
      out.back().change_marks.assign(out.back().x.size(), 2);
      continue;
    }
    if (out.empty()) continue;
    SmoothedSeries& s = out.back();
    if (l.key == "sv") s.values = parse_numbers(l.tokens);
    if (l.key == "sraw") s.raw_values = parse_numbers(l.tokens);
    if (l.key == "sgap") s.x_gap_positions = parse_numbers(l.tokens);
    if (l.key == "slabel") s.label = l.tokens.empty() ? "" : l.tokens[0];
    if (l.key == "srun") s.run_id = l.tokens.empty() ? "" : l.tokens[0];
    if (l.key == "sxnan") s.xnan_count = static_cast<std::uint32_t>(parse_number(l.tokens.at(0)));
    if (l.key == "smark") {
      // Uses the number syntax of the case files, so "2*3 0" gives the marks 2, 2, 2, 0.
      const auto m = parse_numbers(l.tokens);
      s.change_marks.assign(m.begin(), m.end());
    }
    if (l.key == "skind") {
      const auto k = parse_numbers(l.tokens);
      s.kinds.assign(k.begin(), k.end());
    }
  }
  return out;
}

// Assignment replaces any runner already registered under the same name.
void register_bucket_runners(std::map<std::string, CaseRunner>& runners) {
  runners["gap_markers"] = run_gap_markers;
  runners["bucket_plan"] = run_bucket_plan;
  runners["bucket_index"] = run_bucket_index;
  runners["banded"] = run_banded;
}

}  // namespace nolt_server::chart::test
