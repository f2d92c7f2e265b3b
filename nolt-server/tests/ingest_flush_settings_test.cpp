// The three flush settings, read strictly: defaults, accepted forms and the refusals that stop
// start-up with the setting named.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/testing/scoped_env.h"
#include "nolt-server/src/ingest/flush_admission.h"

namespace nolt_server::ingest {
namespace {

TEST(FlushSettings, DefaultsFormsAndRefusals) {
  // Each case sets one variable while the other two stay unset, so a refusal can only come from
  // the one named. The pairs around a bound differ by one: 16777215 is refused and 16777216 (16
  // MiB) accepted, while 17179869185 is one byte over 16 GiB.
  const struct {
    const char* name;
    const char* value;  // nullptr: unset
    const char* error_start;  // nullptr: accepted
  } cases[] = {
      {"NOLT_FLUSH_CONCURRENCY", "0", "invalid nolt flush-concurrency environment"},
      {"NOLT_FLUSH_CONCURRENCY", "33", "invalid nolt flush-concurrency environment"},
      {"NOLT_FLUSH_CONCURRENCY", "+8", nullptr},
      {"NOLT_FLUSH_CONCURRENCY", " ", nullptr},
      {"NOLT_INGEST_BYTE_CAP", "16777215", "invalid nolt ingest-byte-cap environment"},
      {"NOLT_INGEST_BYTE_CAP", "17179869185", "invalid nolt ingest-byte-cap environment"},
      {"NOLT_INGEST_BYTE_CAP", "16777216", nullptr},
      {"NOLT_CAP_UNARY_FLUSHES", "off", nullptr},
      {"NOLT_CAP_UNARY_FLUSHES", "maybe", "invalid nolt unary-flush environment"},
  };
  for (const auto& c : cases) {
    // The case's own pair comes last so that it overrides the unset entry of the same name above
    // it.
    nolt::testing::ScopedEnv env({{"NOLT_FLUSH_CONCURRENCY", std::nullopt},
                                  {"NOLT_INGEST_BYTE_CAP", std::nullopt},
                                  {"NOLT_CAP_UNARY_FLUSHES", std::nullopt},
                                  {c.name, c.value}});
    auto read = read_flush_settings();
    if (!c.error_start) {
      EXPECT_TRUE(read) << c.name << "=" << c.value << ": " << read.error().to_string();
      continue;
    }
    ASSERT_FALSE(read) << c.name << "=" << c.value;
    // message() must be exactly the fixed text, while the variable's name need only appear in the
    // longer to_string().
    EXPECT_EQ(read.error().message(), c.error_start);
    EXPECT_NE(read.error().to_string().find(c.name), std::string::npos) << read.error().to_string();
  }
  nolt::testing::ScopedEnv env({{"NOLT_FLUSH_CONCURRENCY", std::nullopt},
                                {"NOLT_INGEST_BYTE_CAP", std::nullopt},
                                {"NOLT_CAP_UNARY_FLUSHES", "0"}});
  auto read = read_flush_settings();
  ASSERT_TRUE(read);
  // Unset variables give the defaults, 4 flushes and 512 MiB, while "0" switches the unary cap
  // off.
  EXPECT_EQ(read->flush_concurrency, 4u);
  EXPECT_EQ(read->ingest_byte_cap, 536870912u);
  EXPECT_FALSE(read->cap_unary_flushes);
  // The variable changes after a first read and the next call sees it, so the settings are read
  // afresh on each call.
  env.set("NOLT_FLUSH_CONCURRENCY", "+8");
  EXPECT_EQ(read_flush_settings()->flush_concurrency, 8u);
}

}  // namespace
}  // namespace nolt_server::ingest
