#include "common/core/log.h"

#include <gtest/gtest.h>

#include "common/testing/scoped_env.h"

namespace nolt::log {
namespace {

TEST(LogFilter, Directives) {
  struct Case {
    const char* text;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"info", Level::info, "nolt_server::env", true},
      {"info", Level::debug, "nolt_server::env", false},
      {"warn", Level::info, "x", false},
      {"warn,nolt_server::ingest=debug", Level::debug, "nolt_server::ingest", true},
      {"warn,nolt_server::ingest=debug", Level::debug, "nolt_server::ingest::cut", true},
      {"warn,nolt_server::ingest=debug", Level::debug, "nolt_server::ingestion", false},
      {"warn,nolt_server::ingest=debug", Level::info, "nolt_server::env", false},
      {"nolt_server=trace", Level::trace, "nolt_server::pg", true},
      {"nolt_server=trace", Level::error, "other", false},
      {"debug,nolt_server::pg=off", Level::error, "nolt_server::pg", false},
      {"nolt_server=info,nolt_server::pg=error", Level::warn, "nolt_server::pg", false},
      {" INFO , nolt_server::pg = debug ", Level::debug, "nolt_server::pg", true},
      {"debug,warn", Level::info, "x", false},
      {"warn,debug", Level::debug, "x", true},
      {"off", Level::error, "x", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.text);
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.text << " " << c.target;
    // The installed filter answers the same, whether it takes the lock-free path or not.
    Options options;
    options.filter = *f;
    install(std::move(options));
    EXPECT_EQ(enabled(c.level, c.target), c.enabled) << "installed " << c.text << " " << c.target;
  }
  install(Options{});
}

TEST(LogFilter, UnparsableTextIsRefused) {
  for (const char* text : {"", "loud", "nolt_server=", "=info", "a b=info", ",", "info,x=loud"}) {
    EXPECT_FALSE(Filter::parse(text)) << text;
  }
}

TEST(LogFilter, InvalidEnvironmentFallsBackToInfoSilently) {
  nolt::testing::ScopedEnv env({{"NOLT_LOG", "not a filter"}});
  ScopedCapture capture;
  install_from_env();
  EXPECT_TRUE(capture.events().empty());
}

TEST(LogLine, FieldsAndColour) {
  Event e{Level::warn,
          "nolt_server::env",
          "something happened",
          {{"setting", "X"}, {"value", "a b"}, {"empty", ""}, {"q", "say \"hi\""}}};
  EXPECT_EQ(format_line(e, false, "2026-01-02T03:04:05.000006Z"),
            "2026-01-02T03:04:05.000006Z  WARN nolt_server::env: something happened setting=X "
            "value=\"a b\" empty=\"\" q=\"say \\\"hi\\\"\"");
  std::string coloured = format_line(e, true, "T");
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find("something happened"), std::string::npos);
}

}  // namespace
}  // namespace nolt::log
