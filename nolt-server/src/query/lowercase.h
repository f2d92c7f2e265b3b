// Full Unicode lowercasing (root locale) of UTF-8 text, for case-insensitive text search.
// Bytes that are not UTF-8 become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace nolt_server::query {

std::string lowercase_utf8(std::string_view text);

}  // namespace nolt_server::query
