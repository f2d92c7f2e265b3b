// UUIDs as the local runtime reads and writes them: written as 36-character hyphenated
// lower-case text; read from the hyphenated, the 32-digit simple, the braced and the
// "urn:uuid:" forms, hexadecimal digits in either case.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.h"
#include "local-runtime/src/json_record.h"

namespace nolt_local {

struct Uuid {
  std::array<uint8_t, 16> bytes{};
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

std::optional<Uuid> parse_uuid(std::string_view text);
// The same as an error value: "invalid UUID: ..." with what is wrong.
nolt::Result<Uuid> parse_uuid_text(std::string_view text);
std::string to_string(const Uuid& uuid);
// A random UUID of version 4, variant RFC 4122.
nolt::Result<Uuid> new_random_uuid();

}  // namespace nolt_local

template <>
struct nolt_local::json::JsonValue<nolt_local::Uuid> {
  static std::unique_ptr<ValueSlot> slot(Uuid& dest) {
    return parsed_slot(
        dest, [](std::string_view t) { return parse_uuid(t); }, "a formatted UUID string");
  }
};

template <>
struct fmt::formatter<nolt_local::Uuid> : fmt::formatter<std::string_view> {
  auto format(const nolt_local::Uuid& u, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(nolt_local::to_string(u), ctx);
  }
};
