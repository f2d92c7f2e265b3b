// Binary test data written as its bytes: bytes({2, 'a', 'b'}) is "\x02ab".
#pragma once

#include <initializer_list>
#include <string>

namespace nolt::testing {

inline std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

}  // namespace nolt::testing
