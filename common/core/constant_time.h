// Comparison of secrets (bearer tokens) whose time does not depend on where they differ; only
// the length shows.
#pragma once

#include <openssl/crypto.h>

#include <string_view>

namespace nolt {

inline bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace nolt
