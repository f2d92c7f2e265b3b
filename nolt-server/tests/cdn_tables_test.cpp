// The media store's pure rules as tables: key check, upload extension, content type, Range
// parsing, range resolution, segment decoding, and the bucket upload's wire pieces.
#include <gtest/gtest.h>

#include <limits>

#include "nolt-server/src/cdn/keys.h"
#include "nolt-server/src/cdn/range.h"
#include "nolt-server/src/cdn/routes.h"
#include "nolt-server/src/cdn_store/crc32c.h"
#include "nolt-server/src/cdn_store/gcs.h"
#include "nolt-server/src/cdn_store/object.h"

namespace nolt_server {
namespace {

using cdn_store::Bounded;
using cdn_store::ByteRange;
using cdn_store::From;
using cdn_store::Suffix;

// The accepted names are hex digits, one dot and a known extension, with letter case ignored on
// both sides of the dot. Three digits are too few and four are enough, as "0a1.png" and "0a1b.png"
// show. The full-width rows guard against a check that treats look-alike Unicode letters as hex
// digits or as extension letters.
TEST(CdnKeys, KeyCheck) {
  // 64 hex digits is the length of a SHA-256 in hex, the longest stem tried here.
  std::string hex64(64, 'a');
  struct Case {
    std::string key;
    bool valid;
  };
  // A second dot fails wherever it stands: "0a1b.tar.gz" is refused although "0a1b.gz" passes, so
  // the extension may not hide part of the stem.
  const Case cases[] = {
      {"0a1b.png", true},      {"0A1B.PNG", true},     {hex64 + ".bin", true}, {"0a1b.JpEg", true},
      {"0a1.png", false},      {"0a1b.tar.gz", false}, {"0a1b.exe", false},    {"0a1b.", false},
      {"0a1b", false},         {".png", false},        {"0a1g.png", false},    {"0a 1b.png", false},
      {"0a1b.png.", false},    {"0a1b.gz", true},      {"0a1b.svg", true},     {"0a1b.pngx", false},
      {"ｆｆｆｆ.png", false}, {"0a1b.ｐｎｇ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cdn::is_valid_cdn_key(c.key), c.valid) << c.key;
}

// Two steps are checked together: upload_extension turns the optional header into a lower-case
// extension, and is_allowed_extension then judges that result. The first step does not refuse
// anything itself; "EXE" comes back as "exe" and only the second step turns it down.
TEST(CdnKeys, UploadExtension) {
  struct Case {
    std::optional<std::string_view> header;
    std::string extension;
    bool allowed;
  };
  // An absent header gives "bin", but an empty one stays empty and is refused. A header with a
  // control byte such as 0x01, DEL or a byte from 0x80 up counts as absent and so becomes "bin".
  // Tab is the exception among control bytes: it stays in the text, and the list of extensions
  // then refuses it.
  const Case cases[] = {
      {std::nullopt, "bin", true},
      {"png", "png", true},
      {"PNG", "png", true},
      {".png", ".png", false},
      {"", "", false},
      {" png", " png", false},  // untrimmed
      {"png\t", "png\t", false},
      {"p\xc3\xa9", "bin", true},  // a byte of 0x80 or above: as if absent
      {"pn\x7fg", "bin", true},    // DEL
      {"pn\x01g", "bin", true},
      {"EXE", "exe", false},
      {"WebM", "webm", true},
  };
  for (const Case& c : cases) {
    std::string got = cdn::upload_extension(c.header);
    EXPECT_EQ(got, c.extension);
    EXPECT_EQ(cdn::is_allowed_extension(got), c.allowed) << got;
  }
}

// The type lookup does not check the key: "a.b.ico" is no valid key, yet it gets its type. Without
// a dot, or with an extension outside the table, the answer falls back to
// application/octet-stream, so each key has some type.
TEST(CdnKeys, ContentType) {
  struct Case {
    std::string_view key;
    std::string_view type;
  };
  const Case cases[] = {
      {"0a1b.png", "image/png"},
      {"0a1b.PNG", "image/png"},
      {"0a1b.jpg", "image/jpeg"},
      {"0a1b.jpeg", "image/jpeg"},
      {"0a1b.svg", "image/svg+xml"},
      {"0a1b.gz", "application/gzip"},
      {"0a1b.txt", "text/plain"},
      {"0a1b.json", "application/json"},
      {"0a1b.mp3", "audio/mpeg"},
      {"0a1b.webm", "video/webm"},
      {"0a1b.bin", "application/octet-stream"},
      {"0a1b", "application/octet-stream"},
      {"0a1b.exe", "application/octet-stream"},
      {"a.b.ico", "image/x-icon"},  // the text after the last "."
  };
  for (const Case& c : cases) EXPECT_EQ(cdn::key_content_type(c.key), c.type) << c.key;
}

// The header counts its last byte in, while Bounded ends one past it, so "bytes=0-9" becomes {0,
// 10}. Anything that cannot be read as a single range gives nullopt, the same result as no header
// at all.
TEST(CdnRange, ParseByteRange) {
  // An inclusive end equal to this value has no exclusive end in 64 bits, which is why the table
  // needs rows on both sides of it.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The defaults describe a plain GET, so a row names the flags only when they are what switches
  // the range off.
  struct Case {
    std::optional<std::string_view> range;
    std::optional<cdn_store::ByteRange> parsed;
    bool is_get = true;
    bool if_range = false;
  };
  // Adding one to 18446744073709551615 would wrap to 0, so that end becomes the open From{0},
  // while an end one lower still fits as Bounded{5, kMax}. Blanks are accepted around the whole
  // range but not before "=" or beside the dash. "bytes=-0" parses as Suffix{0}; that it selects
  // nothing is decided later, in resolve_range.
  const Case cases[] = {
      {"bytes=0-0", cdn_store::Bounded{0, 1}},
      {"bytes=990-", cdn_store::From{990}},
      {"bytes=-10", cdn_store::Suffix{10}},
      {"bytes=-0", cdn_store::Suffix{0}},
      {"bytes=-5000", cdn_store::Suffix{5000}},
      {"BYTES=0-9", cdn_store::Bounded{0, 10}},
      {"bytes= 0-9 ", cdn_store::Bounded{0, 10}},
      {"bytes=\t0-9", cdn_store::Bounded{0, 10}},
      {"bytes = 0-9", std::nullopt},
      {"bytes=5-3", std::nullopt},
      {"bytes=0-1,5-6", std::nullopt},
      {"bytes=0-9,", std::nullopt},
      {"bytes=abc-", std::nullopt},
      {"bytes=0-99999999999999999999", std::nullopt},
      {"bytes=+1-2", std::nullopt},
      {"bytes=0 -9", std::nullopt},
      {"bytes=-", std::nullopt},
      {"bytes=", std::nullopt},
      {"bytes", std::nullopt},
      {"bytes=09", std::nullopt},
      {"bytes=007-008", cdn_store::Bounded{7, 9}},
      {"bytes=0-18446744073709551615", cdn_store::From{0}},
      {"bytes=5-18446744073709551614", cdn_store::Bounded{5, kMax}},
      {"bytes=18446744073709551615-", cdn_store::From{kMax}},
      {"bytes=0-9\xc3\xa9", std::nullopt},
      {"items=0-9", std::nullopt},
      {std::nullopt, std::nullopt},
      {"bytes=0-9", std::nullopt, false},       // HEAD and other methods
      {"bytes=0-9", std::nullopt, true, true},  // If-Range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.range.value_or("<none>")));
    EXPECT_EQ(
        cdn::parse_byte_range({.is_get = c.is_get, .has_if_range = c.if_range, .range = c.range}),
        c.parsed);
  }
}

// The text must be digits and nothing else, so a sign, a blank or an empty string gives nullopt.
// Leading zeros are harmless. The two long numbers differ by one: the first is the largest 64-bit
// value, the second is 2^64 and must be refused, not wrapped to 0.
TEST(CdnRange, ParseRangeNumber) {
  EXPECT_EQ(cdn::parse_range_number("0"), 0u);
  EXPECT_EQ(cdn::parse_range_number("000123"), 123u);
  EXPECT_EQ(cdn::parse_range_number("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(cdn::parse_range_number("18446744073709551616"), std::nullopt);
  EXPECT_EQ(cdn::parse_range_number(""), std::nullopt);
  EXPECT_EQ(cdn::parse_range_number("+1"), std::nullopt);
  EXPECT_EQ(cdn::parse_range_number(" 1"), std::nullopt);
}

// resolve_range has three outcomes: an error for a malformed range, OutsideObject when no byte can
// be served, and a Span of start and length.
TEST(CdnRange, Resolution) {
  struct Case {
    std::optional<cdn_store::ByteRange> range;
    uint64_t size;
    std::optional<cdn_store::Span> span;  // nullopt: outside the object
    // An empty text means that the call must succeed, whether the range lies inside or outside the
    // object.
    std::string error = "";
  };
  // An end past the object is clamped: {990, 2000} on 1000 bytes leaves start 990 and length 10.
  // {7, 3} on an empty object is still malformed, so the order of the bounds is judged before the
  // size. On an empty object Suffix{10} gives an empty span, but From{0} and Suffix{0} fall
  // outside.
  const Case cases[] = {
      {std::nullopt, 1000, cdn_store::Span{0, 1000}},
      {std::nullopt, 0, cdn_store::Span{0, 0}},
      {cdn_store::From{1000}, 1000, std::nullopt},
      {cdn_store::From{999}, 1000, cdn_store::Span{999, 1}},
      {cdn_store::From{0}, 0, std::nullopt},
      {cdn_store::Bounded{990, 2000}, 1000, cdn_store::Span{990, 10}},
      {cdn_store::Bounded{0, 1}, 1000, cdn_store::Span{0, 1}},
      {cdn_store::Bounded{1000, 1001}, 1000, std::nullopt},
      {cdn_store::Bounded{5, 5}, 1000, std::nullopt, "malformed range 5..5"},
      {cdn_store::Bounded{7, 3}, 0, std::nullopt, "malformed range 7..3"},
      {cdn_store::Suffix{5000}, 1000, cdn_store::Span{0, 1000}},
      {cdn_store::Suffix{10}, 1000, cdn_store::Span{990, 10}},
      {cdn_store::Suffix{0}, 1000, std::nullopt},
      {cdn_store::Suffix{0}, 0, std::nullopt},
      {cdn_store::Suffix{10}, 0, cdn_store::Span{0, 0}},
  };
  for (const Case& c : cases) {
    auto got = cdn_store::resolve_range(c.range, c.size);
    // Error rows end here, because the checks below dereference got, which holds no value in that
    // case.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    if (!c.span) {
      EXPECT_TRUE(std::holds_alternative<cdn_store::OutsideObject>(*got));
    } else {
      // This has to be fatal: std::get on the other alternative would throw in the next line.
      ASSERT_TRUE(std::holds_alternative<cdn_store::Span>(*got));
      EXPECT_EQ(std::get<cdn_store::Span>(*got).start, c.span->start);
      EXPECT_EQ(std::get<cdn_store::Span>(*got).length, c.span->length);
    }
  }
}

// Escapes are decoded once and the result must be valid UTF-8. Broken escapes such as "%zz" or
// "%4" stay as written, whereas "%FF" and the lone lead byte "%C3" decode to bytes that are not
// UTF-8 and give nullopt.
TEST(CdnRoutes, SegmentDecoding) {
  struct Case {
    std::string_view raw;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"0a1b.png", "0a1b.png"},
      {"0a1b%2Epng", "0a1b.png"},
      {"%30a1b.png", "0a1b.png"},
      {"%C3%A9", "\xc3\xa9"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"%", "%"},
      {"%FF.png", std::nullopt},
      {"%C3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cdn::decode_path_segment(c.raw), c.decoded) << c.raw;
}

TEST(GcsWire, Crc32cAndMetadata) {
  // 0xE3069283 is the well-known CRC-32C check value for these nine digits. The base64 form
  // encodes its four bytes with the highest first: E3 06 92 83 gives "4waSgw==".
  EXPECT_EQ(cdn_store::crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(cdn_store::crc32c_base64("123456789"), "4waSgw==");
  EXPECT_EQ(cdn_store::crc32c_base64(""), "AAAAAA==");
  std::string long_input(1000, 'x');
  // Since 31 is odd, the pattern runs through all 256 byte values before it repeats, so table
  // entries for high bytes are used too.
  for (size_t i = 0; i < long_input.size(); ++i) long_input[i] = static_cast<char>(i * 31);
  // The sliced loop agrees with the bitwise definition at every alignment and length.
  auto bitwise = [](std::string_view s) {
    uint32_t c = 0xFFFFFFFF;
    for (unsigned char b : s) {
      c ^= b;
      // One step per bit, lowest bit first: when the bit shifted out is 1, the reflected CRC-32C
      // polynomial is folded in. The register starts as all ones and is inverted at the end.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    }
    return ~c;
  };
  // The start offset cycles through 0 to 7 and the length grows by 13, so n = 9 takes 117 bytes
  // from offset 1. The largest piece ends at 7 + 507 = 514, well inside the 1000 bytes, so substr
  // does not shorten any.
  for (size_t n = 0; n < 40; ++n) {
    std::string_view piece = std::string_view(long_input).substr(n % 8, n * 13);
    EXPECT_EQ(cdn_store::crc32c(piece), bitwise(piece)) << n;
  }

  std::string key = std::string(64, 'a') + ".png";
  // The sha256 entry is the key without its extension, and the checksum is computed from the third
  // argument. The JSON is compared as text, so field order and the absence of blanks count as
  // well.
  EXPECT_EQ(cdn_store::gcs_upload_metadata(key, "image/png", "123456789"),
            R"({"cacheControl":"private, max-age=31536000, immutable","contentType":"image/png",)"
            R"("crc32c":"4waSgw==","metadata":{"sha256":")" +
                std::string(64, 'a') + R"("},"name":")" + key + R"("})");
}

// The limit counts bytes of the original text. The ellipsis is added on top of it, and only when
// something was cut: 600 bytes pass unchanged, 601 become 600 plus "…".
TEST(GcsWire, CutText) {
  EXPECT_EQ(cdn_store::cut_text("short", 600), "short");
  EXPECT_EQ(cdn_store::cut_text(std::string(600, 'a'), 600), std::string(600, 'a'));
  EXPECT_EQ(cdn_store::cut_text(std::string(601, 'a'), 600), std::string(600, 'a') + "…");
  // "é" is two bytes: a cut at 600 inside one backs up to the character's start.
  std::string accents;
  // The single byte in front puts each "é" at an odd offset. One of them then occupies bytes 599
  // and 600, so a cut at 600 falls in its middle and has to back up to 599.
  accents += 'x';
  while (accents.size() < 1000) accents += "\xc3\xa9";
  std::string cut = cdn_store::cut_text(accents, 600);
  EXPECT_EQ(cut, accents.substr(0, 599) + "…");
}

}  // namespace
}  // namespace nolt_server
