#include "common/core/log_span.h"

#include <gtest/gtest.h>

namespace nolt::log {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> span_names(const Event& e) {
  std::vector<std::string> names;
  for (const auto& s : e.spans) names.push_back(s.name);
  return names;
}

TEST(LogSpan, EventsCarryTheCurrentSpansOutermostFirst) {
  ScopedCapture capture;
  NOLT_LOG(info, "t", "before");
  {
    auto outer = NOLT_SPAN(info, "t", "outer", {"request", "a b"}, {"n", 3});
    SpanScope a(outer.get());
    NOLT_LOG(info, "t", "in outer");
    {
      auto inner = NOLT_SPAN(debug, "t::sub", "inner");
      SpanScope b(inner.get());
      SpanScope none(nullptr);  // a null span leaves `inner` current
      NOLT_LOG(warn, "t", "in inner", {"k", "v"});
    }
    NOLT_LOG(info, "t", "back in outer");
  }
  NOLT_LOG(info, "t", "after");
  EXPECT_EQ(current_span(), nullptr);

  auto events = capture.events();
  ASSERT_EQ(events.size(), 5u);
  const std::vector<std::vector<std::string>> expected = {
      {}, {"outer"}, {"outer", "inner"}, {"outer"}, {}};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(span_names(events[i]), expected[i]) << events[i].message;
  }
  const Event& nested = events[2];
  ASSERT_NE(nested.span("outer"), nullptr);
  EXPECT_EQ(nested.span("outer")->fields, (Fields{{"request", "a b"}, {"n", "3"}}));
  EXPECT_EQ(nested.span("outer")->field("n"), "3");
  EXPECT_TRUE(nested.span("inner")->fields.empty());
  EXPECT_EQ(nested.span("missing"), nullptr);
  EXPECT_EQ(nested.field("k"), "v");  // the event's own fields stay its own
}

TEST(LogSpan, LinePrefixesTheSpansBeforeTheMessage) {
  struct Case {
    const char* name;
    std::vector<SpanRecord> spans;
    const char* line;
  };
  const Case cases[] = {
      {"none", {}, "T  INFO t: done k=v"},
      {"bare", {{"get_run", {}}}, "T  INFO t: get_run: done k=v"},
      {"fields quoted like event fields",
       {{"trash_runs", {{"request", "project_id: \"p\""}, {"n", "2"}}}},
       "T  INFO t: trash_runs{request=\"project_id: \\\"p\\\"\" n=2}: done k=v"},
      {"nested", {{"a", {{"x", "1"}}}, {"b", {}}}, "T  INFO t: a{x=1}:b: done k=v"},
  };
  for (const auto& c : cases) {
    Event e{Level::info, "t", "done", {{"k", "v"}}, c.spans};
    EXPECT_EQ(format_line(e, false, "T"), c.line) << c.name;
  }
}

// A value whose formatting is counted.
struct Counted {
  int* formatted;
};

}  // namespace
}  // namespace nolt::log

template <>
struct fmt::formatter<nolt::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const nolt::log::Counted& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace nolt::log {
namespace {

TEST(LogSpan, AFilteredOutSpanFormatsNothingAndIsNoSpan) {
  install(Options{*Filter::parse("warn,t::loud=debug"), false});
  int formatted = 0;
  auto quiet = NOLT_SPAN(info, "t", "quiet", {"v", Counted{&formatted}});
  EXPECT_EQ(quiet, nullptr);
  EXPECT_EQ(formatted, 0);
  {
    SpanScope scope(quiet.get());
    EXPECT_EQ(current_span(), nullptr);
  }
  auto loud = NOLT_SPAN(debug, "t::loud", "loud", {"v", Counted{&formatted}});
  ASSERT_NE(loud, nullptr);
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(loud->record().fields, (Fields{{"v", "counted"}}));
  install(Options{});
}

}  // namespace
}  // namespace nolt::log
