#include "common/core/path.h"

#include <gtest/gtest.h>

namespace nolt::path {
namespace {

TEST(Path, ParentAndName) {
  struct Case {
    const char* path;
    std::optional<std::string> parent;
    bool names_entry;
  };
  const Case cases[] = {
      {"/", std::nullopt, false},     {"", std::nullopt, false},
      {"/a", "/", true},              {"/a/b/", "/a", true},
      {"/a//b/./c", "/a/b", true},    {"/a/..", "/a", false},
      {"a", "", true},                {"/a/.", "/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parent(c.path), c.parent) << c.path;
    EXPECT_EQ(names_entry(c.path), c.names_entry) << c.path;
  }
}

TEST(Path, SamePathIgnoresSlashesAndDots) {
  EXPECT_TRUE(same_path("/a/b", "/a//b/"));
  EXPECT_TRUE(same_path("/a/./b", "/a/b"));
  EXPECT_FALSE(same_path("/a/b", "a/b"));
  EXPECT_FALSE(same_path("/a/b/..", "/a"));
  EXPECT_FALSE(same_path("/a/B", "/a/b"));
}

}  // namespace
}  // namespace nolt::path
