/*
 * Builds a ChartPlan straight from the plan lines of a case, each holding a field name and a
 * value. A table maps every name to a small function that parses the value and stores it in the
 * plan. Lines are applied in order, so the last one for a field wins, and fields not named keep
 * their defaults.
 */
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "nolt-server/tests/chart_support/runners.h"

namespace nolt_server::chart::test {

ChartPlan plan_from_lines(const Case& c) {
  ChartPlan plan;
  // Both step ranges start as wide as 64 bits allow, so a case that sets no bounds has none that
  // cut steps off.
  plan.step_min = plan.read_step_min = std::numeric_limits<std::int64_t>::min();
  plan.step_max = plan.read_step_max = std::numeric_limits<std::int64_t>::max();
  const auto i64 = [](const std::string& t) { return std::stoll(t); };
  // Any other word, "true" included, reads as off.
  const auto flag = [](const std::string& t) { return t == "1" || t == "on"; };
  const std::map<std::string, nolt::SmoothingKind> kinds = {{"none", nolt::None},
                                                            {"ema", nolt::Ema},
                                                            {"gaussian", nolt::Gaussian},
                                                            {"sg", nolt::SavitzkyGolay},
                                                            {"triangular", nolt::Triangular}};
  // The functions hold references to plan and to the local helpers, so the table must not outlive
  // this call.
  const std::map<std::string, std::function<void(const std::string&)>> setters = {
      {"target", [&](const std::string& t) { plan.target_resolution = std::stoul(t); }},
      {"steps_axis", [&](const std::string& t) { plan.steps_axis = flag(t); }},
      {"log", [&](const std::string& t) { plan.log_buckets = flag(t); }},
      {"zero_shift_allowed", [&](const std::string& t) { plan.zero_shift_allowed = flag(t); }},
      {"step_min", [&](const std::string& t) { plan.step_min = i64(t); }},
      {"step_max", [&](const std::string& t) { plan.step_max = i64(t); }},
      {"read_step_min", [&](const std::string& t) { plan.read_step_min = i64(t); }},
      {"read_step_max", [&](const std::string& t) { plan.read_step_max = i64(t); }},
      {"alpha", [&](const std::string& t) { plan.alpha = parse_number(t); }},
      {"influence_radius", [&](const std::string& t) { plan.influence_radius = std::stoull(t); }},
      {"window", [&](const std::string& t) { plan.window = std::stoul(t); }},
      {"poly", [&](const std::string& t) { plan.poly_order = std::stoul(t); }},
      {"algorithm", [&](const std::string& t) { plan.algorithm = kinds.at(t); }},
      {"timestamp_axis", [&](const std::string& t) { plan.use_timestamp_axis = flag(t); }},
      {"relative_time", [&](const std::string& t) { plan.relative_time = flag(t); }},
      {"smoothing_active", [&](const std::string& t) { plan.smoothing_active = flag(t); }},
      {"pins_spacing", [&](const std::string& t) { plan.pins_spacing = flag(t); }},
      {"same_metric", [&](const std::string& t) { plan.same_metric = flag(t); }},
      {"same_run", [&](const std::string& t) { plan.same_run = flag(t); }},
  };
  for (const auto& l : c.lines) {
    if (l.key != "plan") continue;
    const auto it = setters.find(l.tokens.at(0));
    // A misspelt name stops the case instead of leaving the field quietly at its default. An
    // unknown algorithm or a missing value also throws, through at.
    if (it == setters.end()) throw std::runtime_error("unknown plan field " + l.tokens[0]);
    it->second(l.tokens.at(1));
  }
  return plan;
}

}  // namespace nolt_server::chart::test
