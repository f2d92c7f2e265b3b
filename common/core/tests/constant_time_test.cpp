#include "common/core/constant_time.h"

#include <gtest/gtest.h>

#include "common/core/duration_text.h"

namespace nolt {
namespace {

TEST(ConstantTimeEqual, EqualOnlyWhenLengthAndEveryByteAre) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"abcdef", "abcdef", true},
      {"abcde", "abcdef", false},
      {"abcdefg", "abcdef", false},
      {"abcdeF", "abcdef", false},
      {"Abcdef", "abcdef", false},
      {"", "abcdef", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a;
  EXPECT_FALSE(constant_time_equal(std::string_view("ab\0c", 4), std::string_view("ab\0d", 4)));
}

TEST(DurationText, WholeSecondsOrMilliseconds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(duration_text(milliseconds(60000)), "60s");
  EXPECT_EQ(duration_text(milliseconds(500)), "500ms");
  EXPECT_EQ(duration_text(milliseconds(1500)), "1500ms");
  EXPECT_EQ(duration_text(milliseconds(0)), "0s");
}

}  // namespace
}  // namespace nolt
