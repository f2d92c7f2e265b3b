// Equality of two identifiers of rows, compared row after row in every pass over a cut. Most are
// a few bytes long, for which a call to memcmp costs more than the compare itself.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace nolt_server::ingest {

inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    if (x != y) return false;
  }
  for (; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

}  // namespace nolt_server::ingest
