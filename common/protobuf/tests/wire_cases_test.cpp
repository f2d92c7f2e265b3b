// Runs the case tables wire_golden.txt (encoder bytes, both ways) and decode_cases.txt (what the
// reader makes of crafted input).
#include <gtest/gtest.h>

#include "common/protobuf/reader.h"
#include "common/protobuf/tests/case_file.h"
#include "common/protobuf/writer.h"

namespace nolt::protobuf {
namespace {

using testing::CaseLine;

std::string case_name(const ::testing::TestParamInfo<CaseLine>& info) {
  return "line" + std::to_string(info.param.line);
}

class WireGolden : public ::testing::TestWithParam<CaseLine> {};

TEST_P(WireGolden, EncodesExactlyAndDecodesBack) {
  const CaseLine& c = GetParam();
  ASSERT_EQ(c.fields.size(), 3u) << "line " << c.line;
  const auto message = testing::message_from_text(c.fields[0], c.fields[1]);
  const std::string bytes = testing::parse_hex(c.fields[2]);
  const std::string encoded = encode_to_bytes(*message);
  EXPECT_EQ(testing::to_hex(encoded), testing::to_hex(bytes));
  EXPECT_EQ(encoded_length(*message), encoded.size());

  auto decoded = testing::new_message(c.fields[0]);
  auto r = merge_message(*decoded, bytes);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(testing::canonical_bytes(*decoded), testing::canonical_bytes(*message))
      << decoded->ShortDebugString();
}

INSTANTIATE_TEST_SUITE_P(Table, WireGolden,
                         ::testing::ValuesIn(testing::read_cases("wire_golden.txt")), case_name);

class DecodeCases : public ::testing::TestWithParam<CaseLine> {};

TEST_P(DecodeCases, GivesTheMessageOrTheFailureText) {
  const CaseLine& c = GetParam();
  ASSERT_EQ(c.fields.size(), 3u) << "line " << c.line;
  const std::string& expect = c.fields[2];
  auto decoded = testing::new_message(c.fields[0]);
  auto r = merge_message(*decoded, testing::parse_hex(c.fields[1]));
  if (expect.starts_with("error ")) {
    ASSERT_FALSE(r.has_value()) << "decoded as " << decoded->ShortDebugString();
    EXPECT_EQ(r.error().to_string(), expect.substr(6));
    return;
  }
  ASSERT_TRUE(expect == "ok" || expect.starts_with("ok ")) << "bad expectation: " << expect;
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto want =
      testing::message_from_text(c.fields[0], expect.size() > 3 ? expect.substr(3) : "");
  EXPECT_EQ(testing::canonical_bytes(*decoded), testing::canonical_bytes(*want))
      << "decoded as " << decoded->ShortDebugString();
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeCases,
                         ::testing::ValuesIn(testing::read_cases("decode_cases.txt")), case_name);

}  // namespace
}  // namespace nolt::protobuf
