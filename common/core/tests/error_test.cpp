#include "common/core/error.h"

#include <gtest/gtest.h>

namespace nolt {
namespace {

Error chain_of(std::vector<std::string> messages) {
  Error e(messages.back());
  for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) e = std::move(e).context(*it);
  return e;
}

TEST(ErrorReport, RendersEveryChainLength) {
  struct Case {
    std::vector<std::string> chain;
    std::string report;
    std::string joined;
  };
  const Case cases[] = {
      {{"boom"}, "Error: boom\n", "boom"},
      {{"reading X", "bad utf-8"}, "Error: reading X\n\nCaused by:\n    bad utf-8\n",
       "reading X: bad utf-8"},
      {{"a", "b", "c", "d"}, "Error: a\n\nCaused by:\n    0: b\n    1: c\n    2: d\n", "a: b: c: d"},
  };
  for (const auto& c : cases) {
    Error e = chain_of(c.chain);
    EXPECT_EQ(e.report(), c.report);
    EXPECT_EQ(e.to_string(), c.joined);
    EXPECT_EQ(e.chain(), c.chain);
  }
}

TEST(ErrorReport, NumbersPastNineStayRightAligned) {
  std::vector<std::string> chain{"top"};
  for (int i = 0; i < 11; ++i) chain.push_back("c" + std::to_string(i));
  std::string report = chain_of(chain).report();
  EXPECT_NE(report.find("\n    9: c9\n   10: c10\n"), std::string::npos) << report;
}

TEST(Error, ContextKeepsKindAndCode) {
  Error e("duplicate key", ErrorKind::sqlstate, "23505");
  Error wrapped = std::move(e).context("inserting run {}", "r1");
  EXPECT_EQ(wrapped.kind(), ErrorKind::sqlstate);
  EXPECT_EQ(wrapped.code(), "23505");
  EXPECT_EQ(wrapped.message(), "inserting run r1");
  EXPECT_EQ(wrapped.root_cause(), "duplicate key");
}

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("{} is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  int x = NOLT_TRY(parse_positive(v));
  return 2 * x;
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "-1 is not positive");
}

}  // namespace
}  // namespace nolt
