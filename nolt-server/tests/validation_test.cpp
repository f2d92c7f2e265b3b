#include "nolt-server/src/validation.h"

#include <gtest/gtest.h>

namespace nolt_server {
namespace {

using nolt::ErrorKind;
using nolt::StatusCode;

std::string rep(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// "ok", "ok <value>" or "<code> <message>".
std::string outcome(const nolt::StatusResult<void>& r) {
  return r ? "ok" : std::to_string(r.error().code_number()) + " " + r.error().message;
}
std::string outcome(const nolt::StatusResult<std::string>& r) {
  return r ? "ok " + *r : std::to_string(r.error().code_number()) + " " + r.error().message;
}
std::string outcome(const nolt::StatusResult<std::vector<std::string>>& r) {
  return r ? "ok " + std::to_string(r->size()) + " names"
           : std::to_string(r.error().code_number()) + " " + r.error().message;
}
std::string outcome(const nolt::Status& s) {
  return std::to_string(s.code_number()) + " " + s.message;
}

const std::string kRequired = "3 project_id and run_id are required";
const std::string kTooLong = "3 project_id/run_id must be at most 256 bytes with no NUL bytes";
const std::string kDots =
    "3 project_id and run_id cannot be '.' or '..' because browsers normalize URL path segments";

TEST(Validation, RunKeys) {
  struct Case {
    std::string project_id, run_id, existing_run, new_run;
  };
  const Case cases[] = {
      {"p", "r", "ok", "ok"},
      {"", "r", kRequired, kRequired},
      {"p", "", kRequired, kRequired},
      {"", rep("r", 300), kRequired, kRequired},  // emptiness first
      {rep("p", 256), rep("r", 256), "ok", "ok"},
      {rep("p", 257), "r", kTooLong, kTooLong},
      {"p", rep("r", 257), kTooLong, kTooLong},
      {"p", rep("\xE2\x82\xAC", 86), kTooLong, kTooLong},  // 86 characters, 258 bytes
      {std::string("p\0q", 3), "r", kTooLong, kTooLong},
      {"p", std::string("\0", 1), kTooLong, kTooLong},
      {".", "r", "ok", kDots},
      {"p", "..", "ok", kDots},
      {"...", "...", "ok", "ok"},
      {"a.b", "../x", "ok", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project_id.substr(0, 20) + "/" + c.run_id.substr(0, 20));
    EXPECT_EQ(outcome(validate_run_key(c.project_id, c.run_id)), c.existing_run);
    EXPECT_EQ(outcome(validate_new_run_key(c.project_id, c.run_id)), c.new_run);
  }
}

TEST(Validation, RunNamesAreTrimmedOfUnicodeWhiteSpace) {
  const std::string bad =
      "3 run_name must be 1..=2048 UTF-8 bytes after trimming, with no NUL bytes";
  const std::string name2048 = rep("n", 2048);
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"train", "ok train"},
      {"  spaced out  ", "ok spaced out"},
      {"\t\n\v\f\r x \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
       "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "ok x"},
      {"a \xE3\x80\x80 b", "ok a \xE3\x80\x80 b"},  // inner white space stays
      {"\xE2\x80\x8B"
       "x",
       "ok \xE2\x80\x8B"
       "x"},  // zero-width space is no white space
      {"    ", bad},
      {"", bad},
      {"\xE3\x80\x80\t", bad},
      {"\t" + name2048 + "\t", "ok " + name2048},
      {name2048 + "n", bad},
      {std::string("a\0b", 3), bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 30));
    EXPECT_EQ(outcome(validate_run_name(c.name)), c.expected);
  }
}

TEST(Validation, EpochMilliseconds) {
  const auto message = [](std::string_view field) {
    return "3 " + std::string(field) +
           " must be a nonzero epoch-milliseconds timestamp inside the storable range";
  };
  struct Case {
    std::int64_t value;
    bool ok;
  } cases[] = {
      {1, true},
      {-1, true},
      {0, false},
      {-200000000000000, true},
      {9000000000000000, true},
      {-200000000000001, false},
      {9000000000000001, false},
      {INT64_MIN, false},
      {INT64_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    for (std::string_view field : {"created_at_ms", "terminated_at_ms"}) {
      EXPECT_EQ(outcome(validate_epoch_ms(field, c.value)), c.ok ? "ok" : message(field));
    }
  }
}

TEST(Validation, TextWindowMetricsAreSortedDeduplicatedAndBounded) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("m" + std::to_string(299 - (i % 256)));
  auto r = validate_text_window_metrics(names);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->size(), 256u);
  EXPECT_TRUE(std::is_sorted(r->begin(), r->end()));
  EXPECT_EQ(std::adjacent_find(r->begin(), r->end()), r->end());

  names.push_back("another");
  EXPECT_EQ(outcome(validate_text_window_metrics(names)),
            "3 text windows are limited to 256 metrics");

  const std::string too_long = "3 metric names must be at most 2048 bytes with no NUL bytes";
  EXPECT_EQ(outcome(validate_text_window_metrics({"a", rep("x", 2049)})), too_long);
  EXPECT_EQ(outcome(validate_text_window_metrics({std::string("a\0", 2)})), too_long);
  // The length check walks the names as received, before the count check.
  names.push_back(rep("x", 2049));
  EXPECT_EQ(outcome(validate_text_window_metrics(names)), too_long);

  // Bytewise order, a prefix first; the empty name and the empty list pass.
  auto small = validate_text_window_metrics({"b", "", "\xC3\xA9", "ab", "a", "b", "Z"});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, (std::vector<std::string>{"", "Z", "a", "ab", "b", "\xC3\xA9"}));
  EXPECT_EQ(validate_text_window_metrics({}).value(), std::vector<std::string>{});
  EXPECT_EQ(validate_text_window_metrics({rep("x", 2048)}).value().size(), 1u);
}

nolt::Error pg_error(ErrorKind kind, std::string code = {}) {
  return nolt::Error("db error: server said no", kind, std::move(code));
}

TEST(StatusMapping, LifecycleLookups) {
  struct Case {
    RunLookupError error;
    std::string expected;
  };
  Case cases[] = {
      {RunRefusedState{"p", "r", RunTrashState::Missing}, "5 run p/r was not found"},
      {RunRefusedState{"p", "r", RunTrashState::Purged}, "5 run p/r was not found"},
      {RunRefusedState{"p", "r", RunTrashState::Trashed}, "9 run p/r is unavailable (Trashed)"},
      {RunRefusedState{"p", "r", RunTrashState::Expired}, "9 run p/r is unavailable (Expired)"},
      {RunRefusedState{"p\"", "r r", RunTrashState::Purging},
       "9 run p\"/r r is unavailable (Purging)"},
      {pg_error(ErrorKind::pool_timeout),
       "14 run lifecycle lookup failed: db error: server said no"},
      {pg_error(ErrorKind::pool_closed),
       "14 run lifecycle lookup failed: db error: server said no"},
      {pg_error(ErrorKind::io), "14 run lifecycle lookup failed: db error: server said no"},
      {pg_error(ErrorKind::network), "14 run lifecycle lookup failed: db error: server said no"},
      {pg_error(ErrorKind::sqlstate, "57P01"),
       "14 run lifecycle lookup failed: db error: server said no"},
      {pg_error(ErrorKind::sqlstate, "57P03"),
       "14 run lifecycle lookup failed: db error: server said no"},
      {pg_error(ErrorKind::sqlstate, "42601"),
       "13 run lifecycle lookup failed: db error: server said no"},
      {pg_error(ErrorKind::other), "13 run lifecycle lookup failed: db error: server said no"},
      // Wrapped in context: still classified by the client error inside, and only the
      // outermost message is shown.
      {pg_error(ErrorKind::pool_timeout).context("looking up run states"),
       "14 run lifecycle lookup failed: looking up run states"},
      {pg_error(ErrorKind::sqlstate, "42601").context("looking up run states"),
       "13 run lifecycle lookup failed: looking up run states"},
  };
  for (Case& c : cases) {
    nolt::Status s = lifecycle_lookup_status(std::move(c.error));
    EXPECT_EQ(outcome(s), c.expected);
    EXPECT_TRUE(s.metadata.empty());
    EXPECT_FALSE(s.details.has_value());
  }
}

TEST(StatusMapping, RunCreation) {
  struct Case {
    InitRunError error;
    std::string expected;
  };
  Case cases[] = {
      {InitRunDatabaseFailure{nolt::Error("connection closed", ErrorKind::io)},
       "13 InitRun failed: connection closed"},
      {InitRunEpochsExhausted{"p", "r"}, "8 run p/r exhausted its rich writer epochs"},
      {InitRunIdOwnedElsewhere{"r", "p"},
       "6 run id \"r\" already belongs to another project and cannot be initialized in \"p\""},
      {InitRunIdOwnedElsewhere{
           "a\"b\\c\td\re\nf" + std::string("\0", 1) + "\x01\x7f\xC2\xAD\xC3\xA9", "\xE2\x80\xA8p"},
       "6 run id \"a\\\"b\\\\c\\td\\re\\nf\\0\\u{1}\\u{7f}\\u{ad}\xC3\xA9\" already belongs to "
       "another "
       "project and cannot be initialized in \"\\u{2028}p\""},
      {RunRefusedState{"p", "r", RunTrashState::Trashed},
       "9 run p/r cannot be initialized (Trashed)"},
      {RunRefusedState{"p q", "\"r\"", RunTrashState::Purging},
       "9 run p q/\"r\" cannot be initialized (Purging)"},
  };
  for (Case& c : cases) EXPECT_EQ(outcome(init_run_error_status(std::move(c.error))), c.expected);
}

TEST(StatusMapping, SeriesReads) {
  using K = DetachedRefreshError::Kind;
  EXPECT_EQ(outcome(metric_query_error_status({K::timed_out})),
            "4 metric query failed: detached series refresh exceeded 300s");
  EXPECT_EQ(outcome(metric_query_error_status({K::ended_without_result})),
            "13 metric query failed: detached series refresh ended without a result (task panic "
            "or shutdown)");
  EXPECT_EQ(outcome(metric_query_error_status(
                {K::failed,
                 nolt::Error("timeout expired", ErrorKind::timeout).context("reading series")})),
            "13 metric query failed: reading series");
}

TEST(RestoreChangeList, OnlyAppliedAndUnchangedRestoresReportTheRun) {
  for (std::uint8_t outcome = 0; outcome < 6; ++outcome) {
    const auto list = restore_changed_runs(outcome, "run-1");
    EXPECT_EQ(list, outcome <= 1 ? std::vector<std::string>{"run-1"} : std::vector<std::string>{})
        << int(outcome);
  }
  EXPECT_TRUE(restore_changed_runs(255, "r").empty());
}

}  // namespace
}  // namespace nolt_server
