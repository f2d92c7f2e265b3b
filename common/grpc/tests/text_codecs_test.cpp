#include "common/grpc/text_codecs.h"

#include <gtest/gtest.h>

#include "common/grpc/base64.h"

namespace nolt::grpc {
namespace {

using namespace std::chrono_literals;

TEST(GrpcTimeout, ParsesEveryUnitAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  };
  const Case cases[] = {
      {"1H", 1h},         {"2M", 2min}, {"3S", 3s},  {"4m", 4ms},
      {"5u", 5us},        {"6n", 6ns},  {"0m", 0ms}, {"99999999S", 99999999s},
      {"123456789S", {}},  // nine digits
      {"S", {}},          {"10", {}},   {"10x", {}}, {"-1S", {}},
      {" 1S", {}},        {"1.5S", {}}, {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_grpc_timeout(c.text), c.want) << c.text;
}

TEST(GrpcTimeout, FormatsWithinEightDigitsRoundingUp) {
  EXPECT_EQ(format_grpc_timeout(50ms), "50000000n");
  EXPECT_EQ(format_grpc_timeout(5s), "5000000u");
  EXPECT_EQ(format_grpc_timeout(1500ms), "1500000u");
  EXPECT_EQ(format_grpc_timeout(std::chrono::nanoseconds(100'000'001)), "100001u");
  EXPECT_EQ(format_grpc_timeout(-3s), "0n");
  for (std::chrono::nanoseconds d : {1ns, 999000000ns, 5000000000ns, 7200000000000ns}) {
    auto back = parse_grpc_timeout(format_grpc_timeout(d));
    ASSERT_TRUE(back) << d.count();
    EXPECT_GE(*back, d);
  }
}

TEST(PercentEncoding, EncodesOutsidePrintableAsciiAndPercent) {
  EXPECT_EQ(percent_encode("plain text: ok"), "plain text: ok");
  EXPECT_EQ(percent_encode("100%"), "100%25");
  EXPECT_EQ(percent_encode("line\nbreak"), "line%0Abreak");
  EXPECT_EQ(percent_encode("\xc3\xa9t\xc3\xa9"), "%C3%A9t%C3%A9");
  EXPECT_EQ(percent_encode(" failed: "), "%20failed:%20");
  EXPECT_EQ(percent_decode("%C3%A9t%c3%a9 100%25"), "\xc3\xa9t\xc3\xa9 100%");
  EXPECT_EQ(percent_decode("bad % and %zz and %4"), "bad % and %zz and %4");
}

TEST(Base64, RoundTripsPaddedAndUnpadded) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
    EXPECT_EQ(base64_decode(base64_encode(s, false)), s);
  }
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("fo", false), "Zm8");
  EXPECT_EQ(base64_decode("Zm8*"), std::nullopt);
  EXPECT_EQ(base64_decode("Z"), std::nullopt);
}

TEST(Base64, StreamDecoderTakesPaddedSegmentsInAnyPieces) {
  // Two segments, each padded, cut at every position.
  const std::string text = base64_encode("ab") + base64_encode("cde") + base64_encode("f");
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Base64StreamDecoder d;
    std::string out(32, '\0');
    auto* o = reinterpret_cast<std::uint8_t*>(out.data());
    auto piece = [](const std::string& s) {
      return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    auto a = d.feed(piece(text.substr(0, cut)), o);
    ASSERT_TRUE(a);
    auto b = d.feed(piece(text.substr(cut)), o + *a);
    ASSERT_TRUE(b);
    EXPECT_TRUE(d.at_boundary());
    EXPECT_EQ(out.substr(0, *a + *b), "abcdef") << cut;
  }
  for (std::string bad : {"Zm8=Z=", "Z===", "Zm9v*", "Zm=8"}) {
    Base64StreamDecoder d;
    std::uint8_t out[16];
    EXPECT_FALSE(
        d.feed(std::span(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()), out))
        << bad;
  }
}

}  // namespace
}  // namespace nolt::grpc
