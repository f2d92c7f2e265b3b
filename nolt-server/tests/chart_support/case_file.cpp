/*
 * Loads the .cases files of a directory into Case values and turns their tokens into numbers.
 * read_case_files keeps tokens as text, and they are converted only when a runner asks, so a bad
 * number fails in the case that uses it. Lookups by key see the first matching line; repeated keys
 * have to be read from lines directly.
 */
#include "nolt-server/tests/chart_support/case_file.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace nolt_server::chart::test {

// The pointer leads into lines and goes stale if that vector changes.
const CaseLine* Case::find(const std::string& key) const {
  for (const auto& l : lines) {
    if (l.key == key) return &l;
  }
  return nullptr;
}

std::string Case::text(const std::string& key, const std::string& fallback) const {
  const CaseLine* l = find(key);
  if (l == nullptr || l->tokens.empty()) return fallback;
  return l->tokens[0];
}

double Case::number(const std::string& key, double fallback) const {
  const CaseLine* l = find(key);
  if (l == nullptr || l->tokens.empty()) return fallback;
  return parse_number(l->tokens[0]);
}

// A missing key and a key without tokens both give an empty result; has tells them apart.
std::vector<double> Case::numbers(const std::string& key) const {
  const CaseLine* l = find(key);
  return l == nullptr ? std::vector<double>{} : parse_numbers(l->tokens);
}

double parse_number(const std::string& token) {
  if (token.starts_with("bits:")) {
    return std::bit_cast<double>(std::stoull(token.substr(5), nullptr, 16));
  }
  // A fixed pattern, so that nan has the same bits on every platform.
  if (token == "nan") return std::bit_cast<double>(0x7FF8000000000000ULL);
  char* end = nullptr;
  const double v = std::strtod(token.c_str(), &end);
  // The whole token must be used up: 1.5x throws.
  if (end == token.c_str() || *end != '\0') throw std::runtime_error("bad number: " + token);
  return v;
}

std::vector<double> parse_numbers(const std::vector<std::string>& tokens) {
  std::vector<double> out;
  for (const auto& t : tokens) {
    const auto star = t.rfind('*');
    const auto dots = t.find("..");
    // Both ends are included, so 1..4 gives four values, and a range that runs downwards gives
    // none.
    if (dots != std::string::npos && dots > 0) {
      const long long from = std::stoll(t.substr(0, dots));
      const long long to = std::stoll(t.substr(dots + 2));
      for (long long v = from; v <= to; ++v) out.push_back(static_cast<double>(v));
    } else if (star != std::string::npos && star > 0) {
      // The count follows the last star, so nan*3 gives three NaNs.
      const double v = parse_number(t.substr(0, star));
      const auto n = std::stoul(t.substr(star + 1));
      out.insert(out.end(), n, v);
    } else {
      out.push_back(parse_number(t));
    }
  }
  return out;
}

std::string show_bits(double v) {
  return fmt::format("{} ({:016x})", v, std::bit_cast<std::uint64_t>(v));
}

std::vector<Case> read_case_files(const std::string& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".cases") files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the order of cases stable.
  std::sort(files.begin(), files.end());
  std::vector<Case> cases;
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
      ++number;
      const auto hash = raw.find('#');
      if (hash != std::string::npos) raw.resize(hash);
      std::istringstream words(raw);
      CaseLine line;
      line.line = number;
      // Blank and comment-only lines have no key, but they are already counted in number.
      if (!(words >> line.key)) continue;
      for (std::string w; words >> w;) line.tokens.push_back(w);
      if (line.key == "case") {
        cases.push_back({path.filename().string() + ":" + std::to_string(number),
                         line.tokens.empty() ? "" : line.tokens[0],
                         {}});
        continue;
      }
      if (cases.empty()) throw std::runtime_error("line before the first case in " + path.string());
      cases.back().lines.push_back(std::move(line));
    }
  }
  return cases;
}

}  // namespace nolt_server::chart::test
