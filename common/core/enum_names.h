// An enumeration's names as a table indexed by value, where a switch would list one case a name.
#pragma once

#include <cstddef>
#include <string_view>

namespace nolt {

// names[value]; `otherwise` for a value past the table. The table lists the values 0, 1, ...
// in order; a static_assert beside it on its size against the last value keeps it whole.
template <typename E, std::size_t N>
constexpr std::string_view enum_name(E value, const std::string_view (&names)[N],
                                     std::string_view otherwise) {
  auto i = static_cast<std::size_t>(value);
  return i < N ? names[i] : otherwise;
}

}  // namespace nolt
