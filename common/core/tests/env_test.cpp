#include "common/core/env.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/core/log.h"
#include "common/testing/scoped_env.h"

namespace nolt::env {
namespace {

constexpr const char* kVar = "NOLT_TEST_SETTING";

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.unset(kVar); }
  void set(const char* value) {
    env_.set(kVar, value ? std::optional<std::string>(value) : std::nullopt);
  }

  nolt::testing::ScopedEnv env_;
};

const char* const kUnsetLike[] = {nullptr, "", "   ", "\t\n", "\xc2\xa0\xe3\x80\x80"};

TEST_F(EnvTest, BlankIsUnsetForEveryReader) {
  for (const char* v : kUnsetLike) {
    set(v);
    SCOPED_TRACE(v ? quoted(v) : "unset");
    log::ScopedCapture capture;
    EXPECT_EQ(env_string_opt(kVar).value(), std::nullopt);
    EXPECT_EQ(env_string_or(kVar, "d").value(), "d");
    EXPECT_EQ(env_string_opt_lenient(kVar), std::nullopt);
    EXPECT_EQ(env_string_lenient(kVar, "d"), "d");
    EXPECT_EQ(env_bool(kVar, true).value(), true);
    EXPECT_EQ(env_bool_lenient(kVar, true), true);
    EXPECT_EQ(env_u64(kVar, 7, 1, 32).value(), 7u);
    EXPECT_EQ(env_u64_clamped(kVar, 70, 1, 32), 70u) << "a default is not held against bounds";
    EXPECT_TRUE(capture.events().empty());
  }
}

TEST_F(EnvTest, StringsKeepSurroundingSpace) {
  set(" value ");
  EXPECT_EQ(env_string_or(kVar, "d").value(), " value ");
  EXPECT_EQ(env_string_lenient(kVar, "d"), " value ");
  EXPECT_EQ(env_string_opt(kVar).value(), " value ");
}

TEST_F(EnvTest, Booleans) {
  struct Case {
    const char* raw;
    std::optional<bool> value;  // nullopt: refused
  };
  const Case cases[] = {
      {" TRUE ", true}, {"oN", true},   {" 0 ", false}, {"Yes", true},    {"no", false},
      {"OFF", false},   {"1", true},    {"y", {}},      {"enabled", {}},  {"2", {}},
      {"true!", {}},    {" maybe ", {}}, {"ｔrue", {}},
  };
  for (const auto& c : cases) {
    set(c.raw);
    SCOPED_TRACE(c.raw);
    auto r = env_bool(kVar, false);
    if (c.value) {
      EXPECT_EQ(r.value(), *c.value);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              fmt::format("{} must be true/false, 1/0, on/off, or yes/no; got {}", kVar,
                          quoted(c.raw)));
    EXPECT_EQ(r.error().chain().size(), 1u);
  }
}

TEST_F(EnvTest, LenientBooleanWarnsWithFullMessage) {
  set("maybe");
  log::ScopedCapture capture;
  EXPECT_FALSE(env_bool_lenient(kVar, false));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::warn);
  EXPECT_EQ(events[0].target, "nolt_server::env");
  EXPECT_EQ(events[0].message, "invalid boolean environment setting; using default");
  EXPECT_EQ(events[0].field("value"), "maybe");
  EXPECT_EQ(events[0].field("default"), "false");
  EXPECT_EQ(events[0].field("error"),
            "NOLT_TEST_SETTING must be true/false, 1/0, on/off, or yes/no; got \"maybe\"");
  EXPECT_EQ(events[0].field("setting"), std::nullopt);
}

TEST_F(EnvTest, StrictIntegers) {
  struct Case {
    const char* raw;
    std::optional<uint64_t> value;
    const char* error;  // message of a refusal, without the cause
    bool has_cause;
  };
  const char* not_int = "NOLT_TEST_SETTING must be a non-negative integer; got {}";
  const char* bounds = "NOLT_TEST_SETTING must be between 1 and 32; got {}";
  const Case cases[] = {
      {"+5", 5, nullptr, false},
      {"007", 7, nullptr, false},
      {" 8 ", 8, nullptr, false},
      {"-1", {}, not_int, true},
      {"-0", {}, not_int, true},
      {"+", {}, not_int, true},
      {"++5", {}, not_int, true},
      {"1_000", {}, not_int, true},
      {"0x10", {}, not_int, true},
      {"1e3", {}, not_int, true},
      {"5 6", {}, not_int, true},
      {"1.5", {}, not_int, true},
      {"18446744073709551616", {}, not_int, true},
      {"0", {}, bounds, false},
      {"33", {}, bounds, false},
  };
  for (const auto& c : cases) {
    set(c.raw);
    SCOPED_TRACE(c.raw);
    auto r = env_u64(kVar, 4, 1, 32);
    if (c.value) {
      EXPECT_EQ(r.value(), *c.value);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format(fmt::runtime(c.error), quoted(c.raw)));
    EXPECT_EQ(r.error().chain().size(), c.has_cause ? 2u : 1u);
  }
}

TEST_F(EnvTest, FullRangeOfU64) {
  set("18446744073709551615");
  EXPECT_EQ(env_u64(kVar, 0, 0, UINT64_MAX).value(), UINT64_MAX);
}

TEST_F(EnvTest, ClampedIntegers) {
  struct Case {
    const char* raw;
    uint64_t value;
    bool warns;
  };
  const Case cases[] = {{"0", 1, true}, {"100", 8, true}, {"abc", 2, true}, {"5", 5, false}};
  for (const auto& c : cases) {
    set(c.raw);
    SCOPED_TRACE(c.raw);
    log::ScopedCapture capture;
    EXPECT_EQ(env_u64_clamped(kVar, 2, 1, 8), c.value);
    auto events = capture.events();
    ASSERT_EQ(events.size(), c.warns ? 1u : 0u);
    if (!c.warns) continue;
    EXPECT_EQ(events[0].message,
              "invalid or out-of-range integer environment setting; using bounded value");
    EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                    {"setting", kVar},
                                    {"configured", c.raw},
                                    {"value", std::to_string(c.value)},
                                    {"min", "1"},
                                    {"max", "8"}}));
  }
}

TEST_F(EnvTest, ClampedDiesOnInvertedBounds) {
  set("5");
  EXPECT_DEATH(env_u64_clamped(kVar, 2, 8, 1), "min > max. min = 8, max = 1");
}

TEST_F(EnvTest, UnreadableValues) {
  set("bad\xff");
  std::vector<Error> errors;
  auto keep = [&](const auto& r) {
    ASSERT_FALSE(r);
    errors.push_back(r.error());
  };
  keep(env_string_opt(kVar));
  keep(env_string_or(kVar, "d"));
  keep(env_bool(kVar, true));
  keep(env_u64(kVar, 1, 0, 9));
  for (const auto& e : errors) {
    EXPECT_EQ(e.message(), "reading NOLT_TEST_SETTING");
    EXPECT_EQ(e.chain().size(), 2u);
  }

  struct Lenient {
    std::function<void()> call;
    const char* message;
    std::vector<std::string> fields;
  };
  const Lenient lenient[] = {
      {[] { EXPECT_EQ(env_string_opt_lenient(kVar), std::nullopt); },
       "unreadable string environment setting; treating as unset", {"error", "setting"}},
      {[] { EXPECT_EQ(env_string_lenient(kVar, "d"), "d"); },
       "unreadable string environment setting; using default", {"error", "setting", "default"}},
      {[] { EXPECT_TRUE(env_bool_lenient(kVar, true)); },
       "unreadable boolean environment setting; using default", {"default", "error", "setting"}},
      {[] { EXPECT_EQ(env_u64_clamped(kVar, 3, 1, 9), 3u); },
       "unreadable integer environment setting; using default", {"default", "error", "setting"}},
  };
  for (const auto& l : lenient) {
    log::ScopedCapture capture;
    l.call();
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u) << l.message;
    EXPECT_EQ(events[0].message, l.message);
    std::vector<std::string> names;
    for (const auto& f : events[0].fields) names.push_back(f.first);
    EXPECT_EQ(names, l.fields);
  }
}

TEST(EnvTrim, UnicodeWhiteSpaceOnlyAndNeverStuckOnBadBytes) {
  EXPECT_EQ(trim_unicode_space("\xe2\x80\x83 x y\t\xe3\x80\x80"), "x y");
  EXPECT_EQ(trim_unicode_space("\xe2\x80\x8bx"), "\xe2\x80\x8bx") << "zero-width space is not White_Space";
  EXPECT_EQ(trim_unicode_space(" \xff "), "\xff");
  EXPECT_FALSE(parse_env_bool("X", " \xff ").has_value());
}

TEST(EnvQuoted, EscapesLikeTheMessagesShowThem) {
  struct Case {
    std::string_view raw;
    const char* shown;
    const char* shown_hex;
  };
  const Case cases[] = {
      {" a b ", R"(" a b ")", R"(" a b ")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")", R"("t\tr\rn\n")"},
      {std::string_view("z\0z", 3), R"("z\0z")", R"("z\0z")"},
      {"\x1b[", R"("\u{1b}[")", R"("\u{1b}[")"},
      {"\xc2\x85", R"("\u{85}")", R"("\u{85}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
      {"a\xff\xc3", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("a\xFF\xC3")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.raw), c.shown);
    EXPECT_EQ(quoted(c.raw, NonUtf8::hex_escape), c.shown_hex);
  }
}

class LegacyGuardTest : public ::testing::Test {
 protected:
  // Each case starts with the guarded variables unset; the test's end puts back what was there.
  void clear_env() {
    env_.restore();
    for (const char* n : {"VADR2_SERVER_MODE", "VADR2_PROMETHEUS_URL", "CDN_ROOT",
                          "VADR2_RUN_REAPER_INTERVAL_SECONDS", "NOLT_RUN_REAPER_INTERVAL_SECONDS",
                          "VADR2_CDN_BACKFILL", "NOLT_SERVER_MODE"})
      env_.unset(n);
  }
  nolt::testing::ScopedEnv env_;
};

TEST_F(LegacyGuardTest, ReportsTheFirstHitInTableOrder) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {{}, nullptr},
      {{{"NOLT_SERVER_MODE", "local"}}, nullptr},
      {{{"CDN_ROOT", ""}}, "CDN_ROOT is no longer supported; use NOLT_CDN_ROOT"},
      {{{"VADR2_CDN_BACKFILL", "\xff"}},
       "VADR2_CDN_BACKFILL is no longer supported; use NOLT_CDN_BACKFILL"},
      {{{"VADR2_PROMETHEUS_URL", "x"}, {"VADR2_SERVER_MODE", "hosted"}},
       "VADR2_SERVER_MODE is no longer supported; use NOLT_SERVER_MODE"},
      {{{"VADR2_SERVER_MODE", " "}, {"NOLT_SERVER_MODE", "hosted"}},
       "VADR2_SERVER_MODE is no longer supported; use NOLT_SERVER_MODE"},
      {{{"NOLT_RUN_REAPER_INTERVAL_SECONDS", "60"}, {"VADR2_RUN_REAPER_INTERVAL_SECONDS", "60"}},
       "VADR2_RUN_REAPER_INTERVAL_SECONDS is no longer supported; remove it (the production "
       "cadence is fixed at one hour)"},
      {{{"NOLT_RUN_REAPER_INTERVAL_SECONDS", ""}},
       "NOLT_RUN_REAPER_INTERVAL_SECONDS is not supported; remove it (the production cadence "
       "is fixed at one hour)"},
      {{{"CDN_ROOT", "/x"}, {"VADR2_RUN_REAPER_INTERVAL_SECONDS", "1"}},
       "CDN_ROOT is no longer supported; use NOLT_CDN_ROOT"},
  };
  for (const auto& c : cases) {
    clear_env();
    for (const auto& [n, v] : c.env) env_.set(n, v);
    auto r = reject_legacy_env();
    if (!c.message) {
      EXPECT_TRUE(r) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace nolt::env
