// UTF-8 checking of text fields wherever a sequence falls: text is checked for ASCII in 16- and
// 8-byte words, 4-byte halves and single bytes by its length, and only the rest decoded, so a
// sequence split across any of those edges must be judged as it is anywhere else.
#include <gtest/gtest.h>

#include <string>

#include "common/protobuf/reader.h"
#include "proto/nolt.pb.h"

namespace nolt::protobuf {
namespace {

struct Sequence {
  const char* name;
  std::string bytes;
  bool valid;
};

const Sequence kSequences[] = {
    {"two-byte", "\xc3\xa9", true},
    {"three-byte", "\xe2\x82\xac", true},
    {"four-byte", "\xf0\x9f\x98\x80", true},
    {"highest code point", "\xf4\x8f\xbf\xbf", true},
    {"byte ff", "\xff", false},
    {"lone continuation", "\x80", false},
    {"overlong two-byte", "\xc0\x80", false},
    {"overlong three-byte", "\xe0\x80\x80", false},
    {"overlong four-byte", "\xf0\x80\x80\x80", false},
    {"surrogate", "\xed\xa0\x80", false},
    {"above U+10FFFF", "\xf4\x90\x80\x80", false},
    {"three-byte cut short", "\xe2\x82", false},
    {"lead byte then ASCII", "\xe2\x61\x61", false},
};

// A GetRunRequest whose project_id (field 1, length-delimited) is `text`, under 128 bytes.
std::string with_project_id(const std::string& text) {
  return std::string{0x0a, static_cast<char>(text.size())} + text;
}

TEST(TextCheck, SequenceAtEveryOffsetOfEveryLengthIsJudgedAlike) {
  for (const Sequence& s : kSequences) {
    for (std::size_t size = s.bytes.size(); size <= 40; ++size) {
      for (std::size_t at = 0; at + s.bytes.size() <= size; ++at) {
        std::string text(size, 'a');
        text.replace(at, s.bytes.size(), s.bytes);
        GetRunRequest m;
        auto r = merge_message(m, with_project_id(text));
        SCOPED_TRACE(::testing::Message() << s.name << " at " << at << " of " << size);
        if (s.valid) {
          ASSERT_TRUE(r.has_value()) << r.error().to_string();
          EXPECT_EQ(m.project_id(), text);
        } else {
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error().to_string(),
                    "GetRunRequest.project_id: invalid string value: data is not UTF-8 encoded");
        }
      }
    }
  }
}

TEST(TextCheck, AsciiOfEveryLengthIsText) {
  for (std::size_t size = 0; size <= 40; ++size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) text += static_cast<char>(0x7f - i);
    GetRunRequest m;
    auto r = merge_message(m, with_project_id(text));
    ASSERT_TRUE(r.has_value()) << size << ": " << r.error().to_string();
    EXPECT_EQ(m.project_id(), text);
  }
}

}  // namespace
}  // namespace nolt::protobuf
