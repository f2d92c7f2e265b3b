// The purge pass end to end on PostgreSQL and the ClickHouse stand-in, one case per data file in
// data/reaper: the runs, points, tombstones and stand-in faults going in; the pass report or
// error, the rows left, the tombstones, the global version, the published changes, the failure
// counters, the log lines and the statements the stand-in saw coming out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/core/log.h"
#include "nolt-server/src/deletion/project_purge.h"
#include "nolt-server/tests/standin_client.h"
#include "nolt-server/tests/support/reaper_stack.h"

namespace nolt_server::testing {
namespace {

using nlohmann::json;

std::vector<std::string> case_files() {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(NOLT_REAPER_CASES_DIR)) {
    if (e.path().extension() == ".json") files.push_back(e.path().stem().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The deletion headroom read, and its answer of a 1-byte largest part on a disk with 2^62 bytes
// unreserved (two little-endian UInt64).
constexpr std::string_view kHeadroomStatement = "FROM system.parts AS p";
constexpr std::string_view kAmpleHeadroomRow = "01000000000000000000000000000040";

// A missing or malformed file makes the parse throw, which gtest reports as a failure of that
// case.
json load_case(const std::string& name) {
  std::ifstream in(std::filesystem::path(NOLT_REAPER_CASES_DIR) / (name + ".json"));
  return json::parse(in);
}

class PurgeCase : public ReaperStack, public ::testing::WithParamInterface<std::string> {
 protected:
  void given(const json& c) {
    for (const auto& r : c.value("runs", json::array())) {
      // Left empty for a run that was never tried, which differs from 0, an attempt made just now.
      std::optional<int> attempt;
      if (r.contains("attempt_hours_ago")) attempt = r["attempt_hours_ago"].get<int>();
      trashed_run(r["project"], r["run"], r.value("trashed_hours_ago", 200),
                  r.value("version", int64_t{1}), r.value("purging", false), attempt);
      if (r.value("with_metric_row", false)) {
        pg_.psql(fmt::format(
            "INSERT INTO run_metrics (project_id, run_id, metric_name, metric_type)"
            " VALUES ({}, {}, 'loss', 'NUMERIC')",
            pg_literal(r["project"].get<std::string>()), pg_literal(r["run"].get<std::string>())));
      }
    }
    if (c.contains("generate")) {
      const json& g = c["generate"];
      for (int i = 0; i < g["count"].get<int>(); ++i) {
        // Each run has been in the Trash one hour less than the one before: a count of 3 gives
        // r000 with 300 h, r001 with 299 and r002 with 298. Three digits keep the names in the
        // same order up to r999.
        trashed_run(g["project"], fmt::format("r{:03}", i), 300 - i);
      }
    }
    for (const auto& p : c.value("points", json::array())) {
      points(p["table"], p["project"], p["run"], p["count"]);
      // A failed ASSERT inside points() ends only that helper, so the setup has to stop itself.
      if (HasFatalFailure()) return;
    }
    for (const auto& t : c.value("tombstones", json::array())) {
      pg_.psql(
          fmt::format("INSERT INTO purged_runs (project_id, run_id, terminal_version) VALUES"
                      " ({}, {}, {})",
                      pg_literal(t[0].get<std::string>()), pg_literal(t[1].get<std::string>()),
                      t[2].get<int64_t>()));
    }
    if (c.value("no_global_row", false)) pg_.psql("DELETE FROM global_seq");
    // The host's free disk must not decide a case: unless the case scripts the headroom answer,
    // the engine reports ample room. PurgeHeadroom below reads the engine's own disks.
    const json faults = c.value("faults", json::array());
    // Only a fault with exactly this match text counts as the case's own headroom answer;
    // otherwise the default is installed ahead of the case's faults.
    if (std::none_of(faults.begin(), faults.end(),
                     [](const json& f) { return f.value("match", "") == kHeadroomStatement; })) {
      fault({{"match", kHeadroomStatement},
             {"action", "answer"},
             {"body_hex", kAmpleHeadroomRow},
             {"format", "RowBinary"}});
    }
    for (const auto& f : faults) fault(f);
    (void)standin_->control("DELETE", "log");
  }

  // Leaves out run p/r, so a case cannot state an expectation about it here. Rows come sorted by
  // project and run.
  std::vector<std::pair<std::string, std::string>> run_rows() {
    auto rows =
        nolt::testing::query(pg_.url(),
                             "SELECT project_id, run_id, purging_at IS NOT NULL FROM runs"
                             " WHERE NOT (project_id = 'p' AND run_id = 'r') ORDER BY 1, 2");
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row : *rows) out.emplace_back(*row[0] + "/" + *row[1], *row[2]);
    return out;
  }

  size_t statements(std::string_view part) { return logged_statements(*standin_, part); }
};

TEST_P(PurgeCase, Runs) {
  json c = load_case(GetParam());
  given(c);
  ASSERT_FALSE(HasFatalFailure());
  const json& want = c["expect"];
  // Without the row there is nothing to read, so the count starts from 0: a row the pass creates
  // with version 1 shows as one bump.
  int64_t version_before = c.value("no_global_row", false) ? 0 : global_version();
  nolt::log::ScopedCapture capture;

  auto report = pass(c.value("batch_size", std::uint64_t{100}));
  // Before the checks below add statements of their own.
  const json counts = want.value("statements", json::object());
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    EXPECT_EQ(statements(it.key()), it.value().get<size_t>())
        << "statements containing " << it.key();
  }

  if (want.contains("error")) {
    ASSERT_FALSE(report) << "expected the pass to fail";
    EXPECT_EQ(report.error().to_string(), want["error"].get<std::string>());
  } else {
    ASSERT_TRUE(report) << report.error().to_string();
    // Read by position: [3, 2, 0, 2, false] means three candidates, two claimed, no cache entries
    // purged, two finalized and not halted.
    const json& r = want["report"];
    EXPECT_EQ(report->candidates, r[0].get<uint64_t>()) << "candidates";
    EXPECT_EQ(report->claimed, r[1].get<uint64_t>()) << "claimed";
    EXPECT_EQ(report->cache_entries_purged, r[2].get<uint64_t>()) << "cache entries";
    EXPECT_EQ(report->finalized, r[3].get<uint64_t>()) << "finalized";
    EXPECT_EQ(report->halted, r[4].get<bool>()) << "halted";
  }

  // An expectation the case leaves out is not checked; the runs it does list must be in the sorted
  // order of run_rows().
  if (want.contains("runs")) {
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& r : want["runs"]) expected.emplace_back(r[0], r[1] ? "t" : "f");
    EXPECT_EQ(run_rows(), expected) << "run rows left (key, purging)";
  }
  if (want.contains("tombstones")) {
    auto rows = nolt::testing::query(
        pg_.url(),
        "SELECT project_id || '/' || run_id, terminal_version FROM purged_runs ORDER BY 1");
    ASSERT_TRUE(rows) << rows.error();
    json got = json::array();
    for (const auto& row : *rows) got.push_back({*row[0], std::stoll(*row[1])});
    EXPECT_EQ(got, want["tombstones"]);
  }
  if (want.contains("points_left")) {
    // Adds both tables, so a case gives one total and points left in either table raise it.
    EXPECT_EQ(ch_count("SELECT count() AS val FROM vadr2.metrics WHERE NOT (project_id = 'p' AND "
                       "run_id = 'r')") +
                  ch_count("SELECT count() AS val FROM vadr2.rich_metrics"),
              want["points_left"].get<uint64_t>());
  }
  if (want.contains("global_bumps")) {
    EXPECT_EQ(global_version() - version_before, want["global_bumps"].get<int64_t>());
  }
  if (want.contains("run_metrics_left")) {
    EXPECT_EQ(pg_.value("SELECT count(*) FROM run_metrics"),
              std::to_string(want["run_metrics_left"].get<int>()));
  }
  if (want.contains("published")) {
    json got = json::array();
    for (const auto& item : published()) {
      json runs = json::object();
      for (const auto& [run, v] : item.run_versions) runs[run] = v;
      // Keeps only whether a global version was sent, not its number, while the run versions are
      // compared exactly.
      got.push_back({{"global", item.global_version.has_value()}, {"runs", runs}});
    }
    EXPECT_EQ(got, want["published"]);
  }
  // Checked in every case: a stage the file does not list must be at 0, so an unexpected failure
  // shows up.
  for (auto s : deletion::kFailureStages) {
    EXPECT_EQ(stage(s), want.value("stages", json::object()).value(std::string(s), uint64_t{0}))
        << "stage " << s;
  }
  auto events = capture.events();
  for (const auto& line : want.value("logs", json::array())) {
    // Fields the case does not name are ignored, and so is the order of the lines. A field missing
    // from the event compares unequal to any text.
    auto it = std::find_if(events.begin(), events.end(), [&](const nolt::log::Event& e) {
      if (e.target != "nolt_server::deletion" || e.message != line["message"]) return false;
      const json fields = line.value("fields", json::object());
      for (auto f = fields.begin(); f != fields.end(); ++f) {
        if (e.field(f.key()) != f.value().get<std::string>()) return false;
      }
      return true;
    });
    EXPECT_NE(it, events.end()) << "log line " << line.dump();
  }
}

// The headroom rule on the engine's own disks, unscripted: whichever side of the rule this host's
// free disk falls, the deletion follows it with the figures the engine reports.
class PurgeHeadroom : public ReaperStack {};

TEST_F(PurgeHeadroom, FollowsTheEnginesOwnDisks) {
  points("metrics", "p1", "a", 3);
  ASSERT_FALSE(HasFatalFailure());
  // Both figures are read before the deletion, which removes the parts they describe.
  const uint64_t largest = ch_count(
      "SELECT max(bytes_on_disk) AS val FROM system.parts WHERE database = 'vadr2'"
      " AND table IN ('metrics', 'rich_metrics') AND active AND partition = 'p1'");
  const uint64_t unreserved = ch_count("SELECT min(unreserved_space) AS val FROM system.disks");
  ASSERT_GT(largest, 0u);
  ASSERT_GT(unreserved, 0u);

  auto done = run(deletion::delete_runs_from_clickhouse(store_->client, "p1", {"a"}));
  if (unreserved >= deletion::required_headroom(largest)) {
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(points_of("metrics", "p1", "a"), 0u);
  } else {
    ASSERT_FALSE(done) << "the deletion went ahead with " << unreserved << " bytes unreserved";
    // Free space may move between the test's read and the deletion's, so its figure is matched as
    // any number; the other two must agree exactly.
    EXPECT_THAT(done.error().to_string(),
                ::testing::MatchesRegex(fmt::format(
                    "insufficient ClickHouse deletion headroom for project p1: unreserved=[0-9]+ "
                    "bytes, require={} bytes for a {}-byte largest active part",
                    deletion::required_headroom(largest), largest)));
    EXPECT_EQ(points_of("metrics", "p1", "a"), 3u);
  }
}

// The directory is read when the tests are registered, so a new file becomes a case with no change
// here.
INSTANTIATE_TEST_SUITE_P(Data, PurgeCase, ::testing::ValuesIn(case_files()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nolt_server::testing
