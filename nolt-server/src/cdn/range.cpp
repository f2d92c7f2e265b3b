/*
 * Turns a Range header into one of three forms for the object store: bounded, open-ended or
 * suffix. An empty result tells the caller to serve the whole object. Nothing here knows the
 * object's size, so whether a range fits is decided by the store.
 */
#include "nolt-server/src/cdn/range.h"

#include <limits>

#include <boost/beast/core/string.hpp>

namespace nolt_server::cdn {

using cdn_store::Bounded;
using cdn_store::ByteRange;
using cdn_store::From;
using cdn_store::Suffix;

std::optional<uint64_t> parse_range_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps: 1844674407370955161 may take a final 5,
    // which gives the 64-bit maximum, but not a 6.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<cdn_store::ByteRange> parse_byte_range(const RangeHeaders& request) {
  if (!request.is_get || request.has_if_range || !request.range) return std::nullopt;
  std::string_view value = *request.range;
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  if (value.size() < 6 || !boost::beast::iequals(value.substr(0, 6), "bytes=")) return std::nullopt;
  // Only the ends are trimmed; a space beside the dash fails as a non-digit.
  std::string_view rest = trimmed(value.substr(6));
  if (rest.find(',') != rest.npos) return std::nullopt;
  // Splits at the first dash, so "1-2-3" leaves "2-3" as the second number and is rejected.
  size_t dash = rest.find('-');
  if (dash == rest.npos) return std::nullopt;
  std::string_view first = rest.substr(0, dash);
  std::string_view second = rest.substr(dash + 1);
  if (!first.empty()) {
    auto start = parse_range_number(first);
    if (!start) return std::nullopt;
    if (second.empty()) return cdn_store::From{*start};
    auto last = parse_range_number(second);
    if (!last || *last < *start) return std::nullopt;
    // The exclusive end would wrap to 0 here, so the range is left open instead.
    if (*last == std::numeric_limits<uint64_t>::max()) return cdn_store::From{*start};
    // The header's last byte is inclusive, the store's end exclusive: "bytes=0-499" becomes {0,
    // 500}.
    return cdn_store::Bounded{*start, *last + 1};
  }
  if (second.empty()) return std::nullopt;
  auto length = parse_range_number(second);
  if (!length) return std::nullopt;
  // "bytes=-500" asks for the last 500 bytes.
  return cdn_store::Suffix{*length};
}

}  // namespace nolt_server::cdn
