// The escapers of the formats we write: each named byte, the control bytes the table leaves to the
// control rule, and bytes that pass (DEL, non-ASCII, plain text) in runs around them.
#include "common/core/escape.h"

#include <string>

#include <gtest/gtest.h>

namespace nolt {
namespace {

TEST(ByteEscaper, EveryFormatsTable) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    const ByteEscaper& escaper;
    std::string in, out;
  } cases[] = {
      {"json_in_html", escapers::json_in_html, "a\"b\\c\bd\te\nf\fg\rh</x>"s,
       "a\\\"b\\\\c\\bd\\te\\nf\\fg\\rh\\u003c/x>"s},
      {"json_in_html", escapers::json_in_html, "\x01\x1f\0\x7f\xc3\xa9'&"s,
       "\\u0001\\u001f\\u0000\x7f\xc3\xa9'&"s},
      {"log_value", escapers::log_value, "a b=\"c\\d\ne\rf\tg"s, "a b=\\\"c\\\\d\\ne\\rf\\tg"s},
      {"log_value", escapers::log_value, "\x01\x1b[0m\b\0\x7f\xff<"s,
       "\\x01\\x1b[0m\\x08\\x00\x7f\xff<"s},
      {"metrics_label_value", escapers::metrics_label_value, "a\\b\"c\nd\te\rf\x01"s,
       "a\\\\b\\\"c\\nd\te\rf\x01"s},
      {"metrics_help", escapers::metrics_help, "a\\b\"c\nd\te\x01"s, "a\\\\b\"c\\nd\te\x01"s},
      {"xml", escapers::xml, "a&<b>\"'\n\x01\xc3\xa9"s,
       "a&amp;&lt;b&gt;&quot;&apos;\n\x01\xc3\xa9"s},
      {"xml", escapers::xml, "&amp;"s, "&amp;amp;"s},
      {"backslash_quote", escapers::backslash_quote, "a\"b\\c\nd\x01'"s, "a\\\"b\\\\c\nd\x01'"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.escaper(c.in), c.out) << c.name;
    EXPECT_EQ(c.escaper(""), "") << c.name;
    EXPECT_EQ(c.escaper("plain text 123"), "plain text 123") << c.name;
    std::string appended = "kept:";
    c.escaper.append(appended, c.in);
    EXPECT_EQ(appended, "kept:" + c.out) << c.name;
  }
}

}  // namespace
}  // namespace nolt
