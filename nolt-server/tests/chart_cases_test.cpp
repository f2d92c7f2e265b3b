// One runner over the chart case files (tests/data/chart/*.cases): each case names the function
// it drives ("fn"), its inputs, and the expected results, compared bit for bit unless the case
// gives a tolerance ("tol", relative to the largest finite |input|).
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nolt-server/src/chart/chart_plan.h"
#include "nolt-server/src/chart/local_fit.h"
#include "nolt-server/src/chart/numeric.h"
#include "nolt-server/src/chart/smoothing.h"
#include "nolt-server/src/chart/spacing_plan.h"
#include "nolt-server/tests/chart_support/case_file.h"
#include "nolt-server/tests/chart_support/runners.h"

namespace nolt_server::chart::test {
namespace {

class ChartCase : public ::testing::TestWithParam<Case> {};

TEST_P(ChartCase, Holds) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.file);
  const std::string fn = c.text("fn");
  const auto runner = case_runners().find(fn);
  ASSERT_NE(runner, case_runners().end()) << "unknown fn " << fn;
  runner->second(c);
}

std::vector<Case> all_cases() {
  return read_case_files(NOLT_CHART_CASES_DIR);
}

INSTANTIATE_TEST_SUITE_P(Files, ChartCase, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nolt_server::chart::test
