/*
 * Runs parsed cases against the chart code. case_runners maps a function name to a runner, which
 * reads its inputs from the keyed lines of the case, makes the call and checks the result.
 * Floating-point results go through expect_values, while integers that a double could not hold
 * exactly are compared as text. The smoothing, params and spacing runners share the small helpers
 * that turn case lines into a kind, a spacing or a plan.
 */
#include "nolt-server/tests/chart_support/runners.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nolt-server/src/chart/chart_plan.h"
#include "nolt-server/src/chart/local_fit.h"
#include "nolt-server/src/chart/numeric.h"
#include "nolt-server/src/chart/smoothing.h"
#include "nolt-server/src/chart/spacing_plan.h"

namespace nolt_server::chart::test {

void expect_values(const std::vector<double>& actual, const std::vector<double>& expected,
                   double tol, const std::string& what) {
  // The loop indexes both vectors, so a size mismatch has to end the comparison here. The ASSERT
  // returns from this function alone; the calling runner goes on.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const double a = actual[i];
    const double e = expected[i];
    const bool same_bits = std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(e);
    // A NaN has no distance to anything and inf - inf is NaN, so these expectations are compared
    // by bits whatever tol is. Bits also tell -0 from +0, which == does not.
    if (std::isnan(e) || tol <= 0 || !std::isfinite(e)) {
      EXPECT_TRUE(same_bits) << what << "[" << i << "]: " << show_bits(a) << " expected "
                             << show_bits(e);
    } else {
      EXPECT_NEAR(a, e, tol) << what << "[" << i << "]";
    }
  }
}

void expect_fields(const Case& c, const std::string& key,
                   const std::map<std::string, double>& got) {
  for (const auto& l : c.lines) {
    if (l.key != key) continue;
    const auto it = got.find(l.tokens.at(0));
    // A misspelt field name in a case fails here instead of being passed over.
    ASSERT_NE(it, got.end()) << l.tokens[0];
    expect_values({it->second}, {parse_number(l.tokens.at(1))}, 0, l.tokens[0]);
  }
}

namespace {

const std::map<std::string, nolt::SmoothingKind> kinds = {{"none", nolt::None},
                                                          {"ema", nolt::Ema},
                                                          {"gaussian", nolt::Gaussian},
                                                          {"sg", nolt::SavitzkyGolay},
                                                          {"triangular", nolt::Triangular}};

// A kind that is not in the table is read as a number, so a case can pass an enum value that has
// no name here. Text that is neither makes stoi throw.
nolt::SmoothingKind kind_of(const Case& c) {
  const std::string k = c.text("kind", "none");
  const auto it = kinds.find(k);
  if (it != kinds.end()) return it->second;
  return static_cast<nolt::SmoothingKind>(std::stoi(k));
}

// A case can force the spacing or, with "auto" or no spacing line, take the one plan_spacing picks
// for its x. A mode word other than auto, plain or uniform means Spaced, and a missing unit is 1.
SpacingPlan spacing_of(const Case& c, std::span<const double> x) {
  const CaseLine* l = c.find("spacing");
  if (l == nullptr || l->tokens.empty() || l->tokens[0] == "auto") {
    return plan_spacing(kind_of(c), c.number("timestamp_axis") != 0, x);
  }
  const std::string mode = l->tokens[0];
  const double unit = l->tokens.size() > 1 ? parse_number(l->tokens[1]) : 1.0;
  if (mode == "plain") return {SpacingMode::Plain, unit};
  if (mode == "uniform") return {SpacingMode::Uniform, unit};
  return {SpacingMode::Spaced, unit};
}

// Sets the three smoothing inputs; the other plan fields keep their defaults.
ChartPlan plan_of_smoothing(const Case& c) {
  ChartPlan plan;
  plan.window = static_cast<std::uint32_t>(c.number("window"));
  plan.poly_order = static_cast<std::uint32_t>(c.number("poly"));
  plan.alpha = c.number("alpha");
  return plan;
}

// Scales the case's relative tolerance by the largest finite |y|, but by no less than 1: tol 1e-9
// with a peak of 250 allows 2.5e-7, and with a peak of 0.01 it allows 1e-9. A result of 0 makes
// expect_values compare bits.
double tolerance(const Case& c, std::span<const double> y) {
  const double tol = c.number("tol");
  if (tol <= 0) return 0;
  double top = 0;
  for (double v : y) {
    // An infinity in y would otherwise make the tolerance infinite, and any finite result would
    // pass.
    if (std::isfinite(v)) top = std::max(top, std::fabs(v));
  }
  return tol * std::max(top, 1.0);
}

void run_smooth(const Case& c) {
  const auto x = c.numbers("x");
  const auto y = c.numbers("y");
  const auto spacing = spacing_of(c, x);
  // Checks the spacing that was chosen before its effect, so a wrong mode shows up as such and not
  // just as wrong smoothed values.
  if (c.has("spacing_mode")) {
    EXPECT_EQ(static_cast<int>(spacing.mode), c.number("spacing_mode"));
  }
  const auto out = smooth_series(kind_of(c), smoothing_params(plan_of_smoothing(c)), spacing, x, y);
  if (c.has("error")) {
    ASSERT_FALSE(out.has_value());
    std::string msg;
    // The case line was split into tokens, so the message is put together again with single
    // spaces.
    for (const auto& t : c.find("error")->tokens) msg += (msg.empty() ? "" : " ") + t;
    EXPECT_EQ(out.error().message(), msg);
    return;
  }
  ASSERT_TRUE(out.has_value()) << out.error().message();
  expect_values(*out, c.numbers("expect"), tolerance(c, y), "smoothed");
}

void run_params(const Case& c) {
  const SmoothingParams p = smoothing_params(plan_of_smoothing(c));
  // The keys are the names the case files use; "alpha_c" stands for the alpha in the computed
  // params, not the input alpha of the case.
  const std::map<std::string, double> got = {{"w3", p.w3},         {"m", p.m},
                                             {"s", p.s},           {"block", p.block},
                                             {"w1", p.w1},         {"radius", p.radius},
                                             {"sigma", p.sigma},   {"p", p.p},
                                             {"alpha_c", p.alpha}, {"log_keep", p.log_keep}};
  expect_fields(c, "want", got);
}

// Step bounds, smoothing and x_series are set when the case names them, so that an absent one
// stays unset in the request instead of becoming an explicit zero.
void run_plan(const Case& c) {
  nolt::ChartRequest req;
  // Parsed as an integer, since a double would round steps beyond 2^53: 9007199254740993 would
  // turn into 9007199254740992.
  if (c.has("step_min")) req.set_step_min(std::stoll(c.text("step_min")));
  if (c.has("step_max")) req.set_step_max(std::stoll(c.text("step_max")));
  if (c.has("algorithm")) {
    auto* s = req.mutable_smoothing();
    s->set_algorithm(static_cast<nolt::SmoothingKind>(std::stoll(c.text("algorithm"))));
    s->set_window_size(static_cast<std::uint32_t>(std::stoull(c.text("window", "0"))));
    s->set_poly_order(static_cast<std::uint32_t>(std::stoull(c.text("poly", "0"))));
    s->set_alpha(c.number("alpha"));
  }
  if (c.has("x_series")) req.mutable_x_series()->set_metric_name("x");
  req.set_use_timestamp_axis(c.number("timestamp_axis") != 0);
  req.set_relative_time(c.number("relative_time") != 0);
  req.set_log_buckets(c.number("log_buckets") != 0);
  req.set_target_resolution(static_cast<std::uint32_t>(std::stoull(c.text("target", "0"))));
  for (const auto& l : c.lines) {
    if (l.key != "series") continue;
    auto* ref = req.add_y_series();
    ref->set_run_id(l.tokens.at(0));
    ref->set_metric_name(l.tokens.at(1));
  }
  const ChartPlan p = build_chart_plan(req);
  // The plan as text, which keeps the int64 bounds exact. Flags print as 0 or 1, and alpha as the
  // hex of its bits, so 0.5 reads 3fe0000000000000.
  const std::map<std::string, std::string> got = {
      {"target_resolution", std::to_string(p.target_resolution)},
      {"steps_axis", std::to_string(p.steps_axis)},
      {"log_buckets", std::to_string(p.log_buckets)},
      {"zero_shift_allowed", std::to_string(p.zero_shift_allowed)},
      {"step_min", std::to_string(p.step_min)},
      {"step_max", std::to_string(p.step_max)},
      {"read_step_min", std::to_string(p.read_step_min)},
      {"read_step_max", std::to_string(p.read_step_max)},
      {"influence_radius", std::to_string(p.influence_radius)},
      {"window", std::to_string(p.window)},
      {"poly_order", std::to_string(p.poly_order)},
      {"algorithm", std::to_string(static_cast<int>(p.algorithm))},
      {"use_timestamp_axis", std::to_string(p.use_timestamp_axis)},
      {"relative_time", std::to_string(p.relative_time)},
      {"smoothing_active", std::to_string(p.smoothing_active)},
      {"pins_spacing", std::to_string(p.pins_spacing)},
      {"same_metric", std::to_string(p.same_metric)},
      {"same_run", std::to_string(p.same_run)},
      {"alpha_bits", fmt::format("{:016x}", std::bit_cast<std::uint64_t>(p.alpha))}};
  for (const auto& l : c.lines) {
    if (l.key != "want") continue;
    const auto it = got.find(l.tokens.at(0));
    ASSERT_NE(it, got.end()) << l.tokens[0];
    EXPECT_EQ(it->second, l.tokens.at(1)) << l.tokens[0];
  }
}

void run_fit(const Case& c) {
  const auto t = c.numbers("t");
  const auto w = c.numbers("w");
  const auto v = c.numbers("v");
  LocalMoments m;
  // The length of t drives the loop; at() throws if w or v is shorter.
  for (std::size_t i = 0; i < t.size(); ++i) m.add(t[i], w.at(i), v.at(i));
  const auto p = static_cast<unsigned>(c.number("p"));
  // tol is absolute here, as in run_biweight; run_smooth scales it by the data first.
  expect_values({solve_local_fit(m, p)}, c.numbers("expect"), c.number("tol"), "fit");
}

void run_biweight(const Case& c) {
  const auto y = c.numbers("y");
  const double r = biweight_local_fit(y, static_cast<std::size_t>(c.number("lo")),
                                      static_cast<std::size_t>(c.number("hi")),
                                      static_cast<std::size_t>(c.number("centre")),
                                      static_cast<unsigned>(c.number("p")), c.number("scale"));
  expect_values({r}, c.numbers("expect"), c.number("tol"), "biweight");
}

void run_spacing(const Case& c) {
  const auto x = c.numbers("x");
  const SpacingPlan plan = plan_spacing(kind_of(c), c.number("timestamp_axis") != 0, x);
  EXPECT_EQ(static_cast<double>(plan.mode), c.number("mode"));
  // The mode is checked in all cases, the unit and the differences just where the case gives them.
  if (c.has("unit")) expect_values({plan.unit}, c.numbers("unit"), 0, "unit");
  if (c.has("differences")) expect_values(x_differences(x), c.numbers("differences"), 0, "diffs");
}

void run_trunc(const Case& c) {
  const auto in = c.numbers("in");
  const auto& want = c.find("expect")->tokens;
  ASSERT_EQ(in.size(), want.size());
  const bool u64 = c.text("to") == "u64";
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Compared as text because the saturated ends, such as 18446744073709551615, have no exact
    // double.
    const std::string got = u64 ? std::to_string(saturating_trunc_u64(in[i]))
                                : std::to_string(saturating_trunc_i64(in[i]));
    EXPECT_EQ(got, want[i]) << show_bits(in[i]);
  }
}

void run_add(const Case& c) {
  const auto& t = c.find("in")->tokens;
  const std::int64_t a = std::stoll(t.at(0));
  const std::int64_t b = std::stoll(t.at(1));
  const std::string op = c.text("op", "add");
  // Any op other than "add" subtracts.
  const std::int64_t r = op == "add" ? saturating_add(a, b) : saturating_sub(a, b);
  EXPECT_EQ(std::to_string(r), c.text("expect"));
}

void run_merge(const Case& c) {
  std::vector<std::vector<double>> arrays;
  for (const auto& l : c.lines) {
    if (l.key == "array") arrays.push_back(parse_numbers(l.tokens));
  }
  // The spans borrow from the inner vectors, so arrays must stay alive and unchanged until the
  // merge is done.
  std::vector<std::span<const double>> spans(arrays.begin(), arrays.end());
  // Without a limit line the merge may return as many values as it finds.
  const auto limit = c.has("limit") ? static_cast<std::size_t>(c.number("limit")) : SIZE_MAX;
  expect_values(merge_distinct_ascending(spans, limit), c.numbers("expect"), 0, "merged");
}

void run_total_order(const Case& c) {
  auto in = c.numbers("in");
  // Plain < is no valid sort order once NaNs are present, so the sort uses the order under test.
  // The bitwise check then shows where the two zeros and the NaNs ended up.
  std::sort(in.begin(), in.end(), total_order_less);
  expect_values(in, c.numbers("expect"), 0, "sorted");
}

}  // namespace

// Declared here rather than in the header; it adds further entries to the map that case_runners
// builds.
void register_bucket_runners(std::map<std::string, CaseRunner>& runners);

const std::map<std::string, CaseRunner>& case_runners() {
  // Built once on the first call. The bucket runners have to be added inside the lambda, because
  // the map is const from then on.
  static const auto runners = [] {
    std::map<std::string, CaseRunner> r = {
        {"smooth", run_smooth},     {"params", run_params},
        {"plan", run_plan},         {"fit", run_fit},
        {"biweight", run_biweight}, {"spacing", run_spacing},
        {"trunc", run_trunc},       {"add", run_add},
        {"merge", run_merge},       {"total_order", run_total_order}};
    register_bucket_runners(r);
    return r;
  }();
  return runners;
}

}  // namespace nolt_server::chart::test
