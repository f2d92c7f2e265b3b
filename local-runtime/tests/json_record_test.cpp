/*
 * Checks the JSON record reader against exact results and error texts, and the writer against
 * exact output. Each sample struct is described once by a RecordTraits specialization that ties
 * JSON names to members; read_record<T> uses it to fill the struct or to fail with a line and
 * column. The helper read turns either result into a string, so a table row needs only an input
 * and an expected text. The specializations must come before the first read of their type.
 */
#include "local-runtime/src/json_record.h"

#include <gtest/gtest.h>

#include "local-runtime/src/uuid.h"

namespace nolt_local {
namespace {

struct Inner {
  bool flag = false;
  std::vector<uint32_t> groups;
};
// Covers the kinds of member under test: integers of two widths, a nested record and optionals.
// Only the two optionals may be null or absent; the initial values do not make the other members
// optional.
struct Sample {
  uint16_t port = 0;
  uint64_t big = 0;
  std::optional<std::string> note;
  Inner inner;
  std::optional<Uuid> id;
};
// The record that refuses members it does not know.
struct Strict {
  uint32_t format_version = 0;
  std::string bearer;
};

}  // namespace

namespace json {
template <>
struct RecordTraits<Inner> {
  static const RecordDef<Inner>& def() {
    // Built on the first call and then shared by later reads of this type.
    static const RecordDef<Inner> d{"Inner",
                                    {field("flag", &Inner::flag), field("groups", &Inner::groups)}};
    return d;
  }
};
template <>
struct RecordTraits<Sample> {
  static const RecordDef<Sample>& def() {
    // The order here is part of the behaviour: a record given as an array is filled by position,
    // so [7,8,...] sets port to 7 and big to 8, and when several members are missing the first in
    // this order is named.
    static const RecordDef<Sample> d{
        "Sample",
        {field("port", &Sample::port), field("big", &Sample::big), field("note", &Sample::note),
         field("inner", &Sample::inner), field("id", &Sample::id)}};
    return d;
  }
};
template <>
struct RecordTraits<Strict> {
  static const RecordDef<Strict>& def() {
    // The final true makes an unknown member an error; the other two definitions leave it out and
    // skip such members.
    static const RecordDef<Strict> d{
        "Strict",
        {field("format_version", &Strict::format_version), field("bearer", &Strict::bearer)},
        true};
    return d;
  }
};
}  // namespace json

namespace {

// Absent optionals print as "-", so a row can tell them from values that were read.
std::string show(const Sample& s) {
  return fmt::format("port={} big={} note={} flag={} groups=[{}] id={}", s.port, s.big,
                     s.note.value_or("-"), s.inner.flag, fmt::join(s.inner.groups, ","),
                     s.id ? to_string(*s.id) : "-");
}

template <typename T, typename Show>
std::string read(std::string_view text, Show show_fn) {
  auto r = json::read_record<T>(text);
  return r ? show_fn(*r) : r.error().to_string();
}

TEST(JsonRecord, SampleTable) {
  const std::string inner = R"("inner":{"flag":true,"groups":[1,2]})";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Columns count from 1 and mark where the reader stopped. A duplicate is reported at the end of
  // the second key: in {"port":1,"port":2 that key spans columns 11 to 16. A missing member is
  // reported at the closing brace of its own object, so the nested flag fails at column 22 before
  // the missing port is noticed. An integer above the 64-bit range is read as floating point and
  // then fails by type, while 65536 for port fails by value. 1e3 is refused though it equals a
  // whole number.
  const Case cases[] = {
      {R"({"port":1,"big":2,)" + inner + "}", "port=1 big=2 note=- flag=true groups=[1,2] id=-"},
      // Any order; optional null or absent is none; unknown members skipped however deep.
      {"\n {" + inner +
           R"(,"note":null,"x":{"y":[1,{"z":null}]},"big":18446744073709551615,"port":65535} )"
           "\n",
       "port=65535 big=18446744073709551615 note=- flag=true groups=[1,2] id=-"},
      {R"({"port":1,"big":2,"note":"n","inner":[false,[]],"id":"67E55044-10B1-426F-9247-BB680E5FE0C8"})",
       "port=1 big=2 note=n flag=false groups=[] id=67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {R"([7,8,null,[true,[3]],null])", "port=7 big=8 note=- flag=true groups=[3] id=-"},
      {R"({"port":1,"port":2,"big":2,)" + inner + "}",
       "duplicate field `port` at line 1 column 16"},
      {R"({"inner":{"groups":[]}})", "missing field `flag` at line 1 column 22"},
      {R"({"note":"x"})", "missing field `port` at line 1 column 12"},
      {R"({"big":1,"note":"x"})", "missing field `port` at line 1 column 20"},
      {R"([1,2,null])",
       "invalid length 3, expected struct Sample with 5 elements at line 1 column 10"},
      {R"([1,2,null,[true,[]],null,6])", "trailing characters at line 1 column 26"},
      {R"({"port":1.0})", "invalid type: floating point `1.0`, expected u16 at line 1 column 11"},
      {R"({"port":1e3})",
       "invalid type: floating point `1000.0`, expected u16 at line 1 column 11"},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"port":"1"})", "invalid type: string \"1\", expected u16 at line 1 column 11"},
      {R"({"port":null})", "invalid type: null, expected u16 at line 1 column 12"},
      {R"({"port":{}})", "invalid type: map, expected u16 at line 1 column 9"},
      {R"({"big":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 27"},
      {R"({"note":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"inner":5})", "invalid type: integer `5`, expected struct Inner at line 1 column 10"},
      {R"({"inner":{"flag":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 18"},
      {R"({"inner":{"flag":true,"groups":{}}})",
       "invalid type: map, expected a sequence at line 1 column 32"},
      {R"({"inner":{"flag":true,"groups":[4294967296]}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 42"},
      {R"({"id":"nope"})",
       "invalid value: string \"nope\", expected a formatted UUID string at line 1 column 12"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {R"({"port":1,"big":2,)" + inner + "} x", "trailing characters at line 1 column 57"},
      {R"({"port":1,"big":2,)" + inner + "}\n\n  }", "trailing characters at line 3 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"port":1,)", "EOF while parsing a value at line 1 column 10"},
  };
  for (const Case& c : cases) EXPECT_EQ(read<Sample>(c.text, show), c.expected) << c.text;
}

TEST(JsonRecord, RefusingUnknownMembers) {
  auto show_strict = [](const Strict& s) {
    return fmt::format("v={} {}", s.format_version, s.bearer);
  };
  // Strictness concerns names only; members may still come in any order.
  EXPECT_EQ(read<Strict>(R"({"bearer":"b","format_version":1})", show_strict), "v=1 b");
  // Column 36 is the end of the key "x", so the refusal comes before its value is read.
  EXPECT_EQ(read<Strict>(R"({"format_version":1,"bearer":"b","x":1})", show_strict),
            "unknown field `x`, expected `format_version` or `bearer` at line 1 column 36");
}

TEST(JsonRecord, SkipsAnUnknownMemberOfAnyDepthWithoutRecursion) {
  // Deep enough that a call per nesting level would risk exhausting the stack.
  const size_t depth = 100000;
  std::string text = R"({"port":1,"big":2,"inner":{"flag":false,"groups":[]},"deep":)";
  // Arrays first, with one object at the centre; the second text nests objects, so both kinds of
  // bracket are followed to full depth. Success also shows that the reader finds the record's own
  // closing brace afterwards.
  text += std::string(depth, '[') + "{\"a\":1}" + std::string(depth, ']') + "}";
  EXPECT_EQ(read<Sample>(text, show), "port=1 big=2 note=- flag=false groups=[] id=-");
  std::string objects = R"({"port":1,"big":2,"inner":{"flag":false,"groups":[]},"deep":)";
  for (size_t i = 0; i < depth; ++i) objects += "{\"k\":";
  objects += "0" + std::string(depth, '}') + "}";
  EXPECT_EQ(read<Sample>(objects, show), "port=1 big=2 note=- flag=false groups=[] id=-");
}

TEST(JsonRecord, InvalidUtf8InAStringIsRefused) {
  // The byte 0xff cannot occur in UTF-8. Only the presence of a position is checked, not the
  // wording or the column.
  auto r = json::read_record<Sample>("{\"note\":\"\xff\"}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find(" at line 1 column "), std::string::npos);
}

TEST(JsonWriter, PrettyAndCompact) {
  // Members keep insertion order: "none" is written before "nested", which sorting by name would
  // reverse.
  json::Json j = json::Json::object();
  j["a"] = 1;
  j["empty"] = json::Json::array();
  j["none"] = nullptr;
  // A braced list becomes an object when each element is a pair starting with a string; {1, 2}
  // does not qualify and becomes an array.
  j["nested"] = {{"b", "x"}, {"list", {1, 2}}};
  // Indentation is two spaces a level and array elements get a line each, but an empty array stays
  // on one line as [].
  EXPECT_EQ(json::pretty(j),
            "{\n  \"a\": 1,\n  \"empty\": [],\n  \"none\": null,\n  \"nested\": {\n    \"b\": "
            "\"x\",\n    \"list\": [\n      1,\n      2\n    ]\n  }\n}");
  EXPECT_EQ(json::compact(j), R"({"a":1,"empty":[],"none":null,"nested":{"b":"x","list":[1,2]}})");
  // A path may hold arbitrary bytes but a JSON string may not, so such a path is an error and is
  // not altered to fit.
  EXPECT_EQ(json::path_json("/tmp/\xff").error().to_string(),
            "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace nolt_local
