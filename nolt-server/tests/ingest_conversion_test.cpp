// Which points and identifiers the ingest path stores, as tables of cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "nolt-server/src/ingest/point_conversion.h"
#include "nolt-server/src/ingest/same_text.h"

namespace nolt_server::ingest {
namespace {

using namespace std::string_literals;

// Calls the conversion and validation functions directly, with no server or database, over tables
// that pair inputs at and just past each limit with the expected outcome. Conversion returns a row
// or nothing and also raises a counter passed by reference; both are checked, because a point can
// be dropped without being counted. Inputs with NUL bytes are built as std::string with a known
// length, since a plain C string would end at the first one.
nolt::MetricPoint numeric(std::string name, int64_t ts = 1) {
  nolt::MetricPoint p;
  p.set_metric_name(std::move(name));
  p.set_timestamp_ms(ts);
  p.set_value(1.5f);
  return p;
}
// The position must be below the size. With the default of 32, the positions 0, 15 and 31 used
// below lie at the start, inside and at the end.
std::string with_nul_at(size_t at, size_t size = 32) {
  std::string s(size, 'm');
  s[at] = '\0';
  return s;
}

// The two flags are separate because there is a third outcome besides stored and skipped: a point
// without payload is neither.
struct PointCase {
  const char* name;
  nolt::MetricPoint point;
  bool stored;
  bool counted;  // as skipped
};

TEST(ConvertMetricPoint, StoresOrSkipsByNameTimestampAndPayload) {
  nolt::MetricPoint no_payload;
  no_payload.set_metric_name("loss");
  // Breaks two rules at once. It is expected to count as skipped, unlike the short name without
  // payload, so the missing payload must not hide the bad name.
  nolt::MetricPoint long_without_payload;
  long_without_payload.set_metric_name(std::string(2049, 'n'));
  const PointCase cases[] = {
      {"name of 2048 bytes", numeric(std::string(2048, 'n')), true, false},
      {"name of 2049 bytes", numeric(std::string(2049, 'n')), false, true},
      {"empty name", numeric(""), true, false},
      {"NUL first", numeric(with_nul_at(0)), false, true},
      {"NUL 16th", numeric(with_nul_at(15)), false, true},
      {"NUL last", numeric(with_nul_at(31)), false, true},
      {"lowest timestamp", numeric("m", -200000000000000), true, false},
      {"timestamp 0", numeric("m", 0), true, false},
      {"highest timestamp", numeric("m", 9000000000000000), true, false},
      {"below the lowest", numeric("m", -200000000000001), false, true},
      {"above the highest", numeric("m", 9000000000000001), false, true},
      {"INT64_MIN", numeric("m", std::numeric_limits<int64_t>::min()), false, true},
      {"INT64_MAX", numeric("m", std::numeric_limits<int64_t>::max()), false, true},
      {"no payload", no_payload, false, false},
      {"long name without payload", long_without_payload, false, true},
  };
  for (const auto& c : cases) {
    // Converted from a copy, so the table of cases stays as it was written.
    nolt::MetricPoint point = c.point;
    uint64_t skipped = 0;
    auto row = convert_metric_point(point, "p", "r", skipped);
    EXPECT_EQ(row.has_value(), c.stored) << c.name;
    EXPECT_EQ(skipped, c.counted ? 1u : 0u) << c.name;
  }
}

TEST(ConvertMetricPoint, BuildsTheRowFromThePointAndTheBatch) {
  nolt::MetricPoint p = numeric("loss", 7);
  p.set_step(-3);
  p.set_tag("a\0b"s);  // a tag passes without any test
  uint64_t skipped = 0;
  auto row = convert_metric_point(p, "proj", "run", skipped);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->project_id, "proj");
  EXPECT_EQ(row->run_id, "run");
  EXPECT_EQ(row->metric_name, "loss");
  EXPECT_EQ(row->tag, "a\0b"s);
  EXPECT_EQ(row->step, -3);
  EXPECT_EQ(row->timestamp_ms, 7);
  EXPECT_EQ(row->value, 1.5f);
  EXPECT_FALSE(row->cdn_key);
  EXPECT_FALSE(row->text_data);

  nolt::MetricPoint media = numeric("img");
  // The helper has already set a value on this point; after the key is set, the row must carry the
  // key and no value.
  media.set_cdn_key("key/1");
  auto media_row = convert_metric_point(media, "proj", "run", skipped);
  ASSERT_TRUE(media_row);
  EXPECT_EQ(media_row->cdn_key, "key/1");
  EXPECT_FALSE(media_row->value);

  nolt::MetricPoint nan = numeric("x");
  nan.set_value(std::numeric_limits<float>::quiet_NaN());
  auto nan_row = convert_metric_point(nan, "proj", "run", skipped);
  // The value is tested with isnan, because NaN is unequal even to itself and an equality check
  // would fail.
  ASSERT_TRUE(nan_row && nan_row->value);
  EXPECT_TRUE(std::isnan(*nan_row->value)) << "NaN is stored as sent";
}

TEST(ConvertMetricPoint, TextIsStoredLossyByMaximalSubparts) {
  // Each maximal invalid subpart becomes one U+FFFD, the bytes EF BF BD. E2 82 is a valid start
  // cut short by 41, so it gives one replacement and keeps the 41. After ED the byte A0 is not
  // allowed, so ED, A0 and 80 are replaced one by one; F4 90 would lie above U+10FFFF and gives
  // four in the same way.
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xC3\xA9 text", "plain \xC3\xA9 text"},
      {"\xFF\x61", "\xEF\xBF\xBD\x61"},
      {"\xE2\x82\x41", "\xEF\xBF\xBD\x41"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},  // a truncated 4-byte sequence is one subpart
      {"a\xE0\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
  };
  for (const auto& [in, want] : cases) {
    nolt::MetricPoint p = numeric("log");
    p.set_text_data(in);
    uint64_t skipped = 0;
    auto row = convert_metric_point(p, "p", "r", skipped);
    ASSERT_TRUE(row && row->text_data);
    EXPECT_EQ(*row->text_data, want) << "input of " << in.size() << " bytes";
  }
}

TEST(ValidateBatchIdentity, ReservedAndOversizedIdentifiers) {
  // The reserved name is matched exactly, so a capital letter or a trailing space makes it an
  // ordinary project. The length limit is inclusive: 256 bytes pass and 257 fail, for either
  // identifier, and empty ones are accepted.
  const struct {
    std::string project_id, run_id;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"trash", "r", "project_id 'trash' is reserved"},
      {"Trash", "r", nullptr},
      {"trash ", "r", nullptr},
      {"", "", nullptr},
      {"p", std::string(256, 'r'), nullptr},
      {"p", std::string(257, 'r'), "project_id/run_id must be at most 256 bytes with no NUL bytes"},
      {std::string(257, 'p'), "r", "project_id/run_id must be at most 256 bytes with no NUL bytes"},
      {"p\0"s, "r", "project_id/run_id must be at most 256 bytes with no NUL bytes"},
  };
  for (const auto& c : cases) {
    auto checked = validate_batch_identity(c.project_id, c.run_id);
    if (!c.message) {
      EXPECT_TRUE(checked) << c.project_id.size() << "/" << c.run_id.size();
      // An accepted identity has no error to read, so the checks below must not be reached.
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, nolt::StatusCode::invalid_argument);
    EXPECT_EQ(checked.error().message, c.message);
  }
}

TEST(RichIdentifiersStorable, LimitsAndTheirSum) {
  // Project and run may take 256 bytes each and the metric 2048, and all four fields together
  // 2560, which is exactly the sum of those three. With all three full, a tag of one byte is too
  // much, while a tag alone may use the whole 2560. The first case keeps every field within its
  // own limit and fails on the sum.
  const struct {
    size_t project, run, metric, tag;
    bool storable;
  } cases[] = {
      {200, 200, 2048, 200, false},  // 2648 together
      {0, 0, 0, 2560, true},        {0, 0, 0, 2561, false},     {256, 0, 0, 0, true},
      {257, 0, 0, 0, false},        {0, 257, 0, 0, false},      {0, 0, 2049, 0, false},
      {256, 256, 2048, 0, true},    {256, 256, 2048, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rich_identifiers_storable(std::string(c.project, 'p'), std::string(c.run, 'r'),
                                        std::string(c.metric, 'm'), std::string(c.tag, 't')),
              c.storable)
        << c.project << "/" << c.run << "/" << c.metric << "/" << c.tag;
  }
  // A NUL in the tag is refused here, although convert_metric_point lets one through.
  EXPECT_FALSE(rich_identifiers_storable("p", "r", "m", "t\0"s));
}

TEST(NamesStorable, EmptyListAndEmptyName) {
  EXPECT_TRUE(names_storable({}));
  std::vector<std::string> empty_name{""};
  // An empty name is refused while an empty list passes, and fits_without_nul accepts empty text
  // even with a limit of 0. The rule against empty names is therefore one that names_storable
  // adds.
  EXPECT_FALSE(names_storable(empty_name));
  std::vector<std::string> fine{"a", std::string(256, 'b')};
  EXPECT_TRUE(names_storable(fine));
  // The text is two bytes long, well under the limit of 10, so the NUL alone causes the refusal.
  EXPECT_FALSE(fits_without_nul("a\0"s, 10));
  EXPECT_TRUE(fits_without_nul("", 0));
}

// Identifiers are compared eight bytes at a time, then byte by byte: a difference in any byte,
// on either side of each word boundary, tells two texts apart, and so does a length.
TEST(SameText, EveryByteOfEveryLengthCounts) {
  // Lengths up to 25 cover no full word through three full words, with every remainder from 0 to 7
  // and one byte beyond the third word.
  for (std::size_t n = 0; n <= 25; ++n) {
    const std::string a(n, 'x');
    EXPECT_TRUE(same_text(a, std::string(n, 'x'))) << n;
    EXPECT_FALSE(same_text(a, std::string(n + 1, 'x'))) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string b = a;
      // Exactly one byte differs. With n = 9 and i = 8 it is the single byte after the first word,
      // which a comparison of whole words alone would miss.
      b[i] = 'y';
      EXPECT_FALSE(same_text(a, b)) << n << " differing at " << i;
    }
  }
}

}  // namespace
}  // namespace nolt_server::ingest
