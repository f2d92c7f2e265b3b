// Strict semantic versions: MAJOR.MINOR.PATCH without leading zeros, an optional pre-release
// and optional build metadata. Ordered by precedence, numeric pre-release identifiers as numbers
// and below alphanumeric ones, a release above its pre-releases, and build metadata compared
// last as a tie-break.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"

namespace nolt_local {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

nolt::Result<SemVer> parse_semver(std::string_view text);
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace nolt_local
