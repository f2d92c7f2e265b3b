// The case runners by function name; each checks its case with gtest assertions.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "nolt-server/src/chart/chart_plan.h"
#include "nolt-server/src/chart/smoothed_series.h"
#include "nolt-server/tests/chart_support/case_file.h"

namespace nolt_server::chart::test {

using CaseRunner = std::function<void(const Case&)>;
const std::map<std::string, CaseRunner>& case_runners();

// Compares bit for bit, or within tol (absolute) when tol > 0; a NaN expected must be the
// canonical NaN in both modes.
void expect_values(const std::vector<double>& actual, const std::vector<double>& expected,
                   double tol, const std::string& what);

// Checks every `key` line (a field name and its expected value) against `got`.
void expect_fields(const Case& c, const std::string& key, const std::map<std::string, double>& got);

// The rows of a case: "sx" opens a row with its x (values equal to x, kinds 0, marks 2); then
// sv, sraw, skind, smark, sgap, slabel, srun and sxnan set its other fields.
std::vector<SmoothedSeries> series_of(const Case& c);

// A plan from "plan FIELD VALUE" lines; every other field keeps its default (the step and read
// ranges default to the whole int64 range).
ChartPlan plan_from_lines(const Case& c);

}  // namespace nolt_server::chart::test
