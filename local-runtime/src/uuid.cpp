/*
 * Converts between 16 raw bytes and text. parse_uuid picks the form by length, strips any wrapping
 * and leaves the digits to parse_digits; parse_uuid_text only turns its empty result into an
 * error.
 */
#include "local-runtime/src/uuid.h"

#include "common/core/hex.h"
#include "local-runtime/src/os_random.h"

namespace nolt_local {
namespace {

// 32 digits, with hyphens at the standard places when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  if (text.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
  Uuid u;
  size_t nibble = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = nolt::hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair fills the high half and the second is OR-ed into the low half:
    // "4f" gives 0x40, then 0x4f. The length check guarantees exactly 32 digits, so the index
    // stays below 16.
    u.bytes[nibble / 2] = static_cast<uint8_t>(u.bytes[nibble / 2] | (nibble % 2 ? v : v << 4));
    ++nibble;
  }
  return u;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_digits(text.substr(1, 36), true);
  }
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 45 && text.starts_with(kUrn)) return parse_digits(text.substr(9), true);
  // Any other length ends here and is rejected unless it is 36.
  return parse_digits(text, true);
}

nolt::Result<Uuid> parse_uuid_text(std::string_view text) {
  if (auto u = parse_uuid(text)) return *u;
  return nolt::fail(
      "invalid UUID: expected 32 hexadecimal digits, optionally hyphenated, braced or after "
      "urn:uuid:");
}

std::string to_string(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[uuid.bytes[i] >> 4];
    out += kHex[uuid.bytes[i] & 15];
  }
  return out;
}

nolt::Result<Uuid> new_random_uuid() {
  Uuid u;
  NOLT_TRY(fill_random(u.bytes));
  // The high half becomes the version, so 0xab turns into 0x4b; below, the top two bits become
  // binary 10, so 0xff turns into 0xbf.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

}  // namespace nolt_local
