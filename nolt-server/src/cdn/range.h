// The Range header of a media download, read leniently: anything unusable means the whole
// object, never an error. Only GET requests without If-Range and with one "bytes=" range count.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "nolt-server/src/cdn_store/object.h"

namespace nolt_server::cdn {

// One or more ASCII digits whose value fits in 64 bits (leading zeros allowed).
std::optional<uint64_t> parse_range_number(std::string_view text);

struct RangeHeaders {
  bool is_get = false;
  bool has_if_range = false;
  std::optional<std::string_view> range;  // the first Range value
};
std::optional<cdn_store::ByteRange> parse_byte_range(const RangeHeaders& request);

}  // namespace nolt_server::cdn
