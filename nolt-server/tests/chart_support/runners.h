// The case runners by function name; each checks its case with gtest assertions.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "chart_support/case_file.h"

namespace nolt::chart::test {

using CaseRunner = std::function<void(const Case&)>;
const std::map<std::string, CaseRunner>& case_runners();

// Compares bit for bit, or within tol (absolute) when tol > 0; a NaN expected must be the
// canonical NaN in both modes.
void expect_values(const std::vector<double>& actual, const std::vector<double>& expected,
                   double tol, const std::string& what);

// Checks every `key` line (a field name and its expected value) against `got`.
void expect_fields(const Case& c, const std::string& key, const std::map<std::string, double>& got);

}  // namespace nolt::chart::test
