// Reader of the chart case files: cases start with "case NAME"; every other line is a key and
// its tokens; '#' starts a comment. Numbers are decimal or hex floats, nan/inf with a sign,
// bits:HEX for an exact bit pattern, V*N for N copies of V, and A..B for the integers A to B.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace nolt_server::chart::test {

struct CaseLine {
  std::string key;
  std::vector<std::string> tokens;
  int line = 0;
};

struct Case {
  std::string file;
  std::string name;
  std::vector<CaseLine> lines;

  const CaseLine* find(const std::string& key) const;
  bool has(const std::string& key) const { return find(key) != nullptr; }
  std::string text(const std::string& key, const std::string& fallback = "") const;
  double number(const std::string& key, double fallback = 0) const;
  std::vector<double> numbers(const std::string& key) const;
};

inline void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::vector<Case> read_case_files(const std::string& dir);
double parse_number(const std::string& token);
std::vector<double> parse_numbers(const std::vector<std::string>& tokens);
std::string show_bits(double v);

}  // namespace nolt_server::chart::test
