#include "common/core/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

std::string range_bytes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// CPython's bytes hash is SipHash-1-3; with PYTHONHASHSEED=0 its key is zero:
//   PYTHONHASHSEED=0 python3 -c 'print(hash(b"abc"))'
// (CPython answers 0 for empty bytes by special case, so the empty input is not in the table.)
struct Vector {
  std::string input;
  int64_t cpython;
};

TEST(SipHash13, MatchesCPythonBytesHashWithZeroKey) {
  const Vector vectors[] = {
      {"a", 4644417185603328019},
      {"abc", -4594863902769663758},
      {"1234567", -6684075128579576191},
      {"12345678", 3785724242978802311},
      {"123456789", 1133797698992234447},
      {"hello, world", -2912988965868824583},
      {"The quick brown fox jumps over the lazy dog", -8217249817990249186},
      {range_bytes(64), 8493894268803903686},
      {std::string("\xff\x00\x80", 3), -7117415229577028358},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(static_cast<int64_t>(nolt::siphash13(0, 0, v.input)), v.cpython) << v.input;
  }
}

TEST(SipHash13, SplitInputHashesAsWhole) {
  std::string input = range_bytes(40);
  uint64_t whole = nolt::siphash13(7, 11, input);
  for (size_t a = 0; a <= input.size(); ++a) {
    for (size_t b = a; b <= input.size(); b += 3) {
      nolt::SipHash13 h(7, 11);
      h.update(std::string_view(input).substr(0, a));
      h.update(std::string_view(input).substr(a, b - a));
      h.update(std::string_view(input).substr(b));
      EXPECT_EQ(h.finish(), whole) << a << " " << b;
    }
  }
  nolt::SipHash13 ints(7, 11);
  ints.update_u64(0x0706050403020100ULL);
  ints.update_u32(0x0b0a0908U);
  EXPECT_EQ(ints.finish(), nolt::siphash13(7, 11, input.substr(0, 12)));
  EXPECT_NE(nolt::siphash13(7, 12, input), whole);
}

// An integer is hashed as its little-endian bytes after any number of pending bytes.
TEST(SipHash13, IntegersHashAsTheirBytesAfterAnyTail) {
  const std::string input = range_bytes(32);
  auto le = [&](size_t at, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(input[at + i]);
    return v;
  };
  for (size_t pending = 0; pending <= 16; ++pending) {
    nolt::SipHash13 h(7, 11);
    h.update(std::string_view(input).substr(0, pending));
    h.update_u64(le(pending, 8));
    h.update_u32(static_cast<uint32_t>(le(pending + 8, 4)));
    EXPECT_EQ(h.finish(), nolt::siphash13(7, 11, input.substr(0, pending + 12)))
        << pending << " pending bytes";
  }
}

}  // namespace
