/*
 * Parses version text into numbers and identifier lists, and orders the results. Parsing cuts the
 * text at its separators first and then validates each piece, so an empty piece is caught by the
 * same checks as a bad character. The ordering relies on that validation: it compares digit
 * strings without converting them, which needs pre-release numbers free of leading zeros.
 */
#include "local-runtime/src/semver.h"

#include <algorithm>
#include <charconv>

namespace nolt_local {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

nolt::Result<uint64_t> numeric(std::string_view s, std::string_view what) {
  if (!all_digits(s)) return nolt::fail("unexpected character in {} version number", what);
  if (s.size() > 1 && s[0] == '0')
    return nolt::fail("invalid leading zero in {} version number", what);
  uint64_t v = 0;
  // The text is known to be all digits, so the end pointer needs no check and overflow is the only
  // possible error: 18446744073709551615 fits, one more does not.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) return nolt::fail("value of {} version number exceeds u64::MAX", what);
  return v;
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// Callers depend on this to reject stray dots.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t dot = s.find('.', i);
    out.emplace_back(s.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i));
    if (dot == std::string_view::npos) return out;
    i = dot + 1;
  }
}

// Numeric identifiers rank below alphanumeric ones; a shorter list of equal prefix ranks lower.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool na = all_digits(a[i]), nb = all_digits(b[i]);
    if (na && nb) {
      // Without leading zeros the longer number is the larger, so "10" ranks above "9"; at equal
      // length text order is numeric order. This also works for numbers beyond 64 bits.
      if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
      if (auto c = a[i] <=> b[i]; c != 0) return c;
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i] <=> b[i]; c != 0) {
      return c;
    }
  }
  // Reached when the shared part is equal: "rc" ranks below "rc.1".
  return a.size() <=> b.size();
}

}  // namespace

nolt::Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  // The plus sign is cut first because build metadata may hold hyphens: "1.2.3+a-b" has no
  // pre-release.
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  // Only the first hyphen separates; later ones belong to the identifiers, as in "1.2.3-rc-1".
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  if (text.empty()) return nolt::fail("empty string, expected a semver version");
  auto parts = split(core);
  if (parts.size() != 3) return nolt::fail("expected MAJOR.MINOR.PATCH, got {}", text);
  v.major = NOLT_TRY(numeric(parts[0], "major"));
  v.minor = NOLT_TRY(numeric(parts[1], "minor"));
  v.patch = NOLT_TRY(numeric(parts[2], "patch"));
  // The flag tells "1.2.3" from "1.2.3-": the second has one empty identifier, which is refused
  // below.
  if (has_pre) {
    v.pre = split(pre);
    for (const std::string& id : v.pre) {
      if (!identifier_chars(id)) return nolt::fail("invalid pre-release identifier in {}", text);
      if (all_digits(id) && id.size() > 1 && id[0] == '0') {
        return nolt::fail("invalid leading zero in pre-release identifier");
      }
    }
  }
  if (has_build) {
    v.build = split(build);
    for (const std::string& id : v.build) {
      // Leading zeros are allowed here, unlike in a pre-release: "1.0.0+001" parses.
      if (!identifier_chars(id)) return nolt::fail("invalid build metadata identifier in {}", text);
    }
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // An empty list must be handled before the comparison below, which would rank it lowest: 1.0.0
  // is above 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Here an empty list does rank lowest, so 1.0.0 is below 1.0.0+1.
  return compare_identifiers(a.build, b.build);
}

}  // namespace nolt_local
