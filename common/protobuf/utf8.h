// Strict UTF-8 validation (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nolt {

bool is_valid_utf8(const std::uint8_t* data, std::size_t size);

}  // namespace nolt
