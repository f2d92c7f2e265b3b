// Where each target's digests stand in the text of a catalog document, so that freezing
// rewrites those characters and leaves every other byte as it was. The text must be one the
// catalog decoder accepted; it is followed as the decoder follows it: records written as arrays
// by member position, and a platform key given twice names its last target.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/core/error.h"

namespace nolt_local::freeze {

// The raw text between a string's quotes; a digest can be rewritten in place only when that
// text is its 64 digits themselves, without escapes.
struct DigestSpot {
  size_t offset = 0;
  size_t length = 0;
};
struct TargetSpots {
  std::optional<DigestSpot> sha256;
  std::optional<DigestSpot> installed_sha256;  // none when absent or null
};
// (product, platform key): every target of the document.
using TargetKey = std::pair<std::string, std::string>;
using CatalogSpots = std::map<TargetKey, TargetSpots>;

nolt::Result<CatalogSpots> find_digest_spots(std::string_view text);

}  // namespace nolt_local::freeze
