// FinalizeImportRun against PostgreSQL and the ClickHouse stand-in: the refusals in the order of
// their checks, and a run's 25000 outbox identities (12 of them unregistrable) registered with
// their ranks, the run finished at the caller's time and published with its metric change; a
// trashed run's outbox never read; through the service, the warning about unregistrable
// identities is logged inside the method's span.
#include <gtest/gtest.h>

#include "common/core/log.h"
#include "nolt-server/src/query/finalize_import.h"
#include "nolt-server/src/rpc/service_state.h"
#include "nolt-server/tests/lifecycle_writes_support.h"
#include "nolt-server/tests/standin_client.h"

namespace nolt_server::query {
namespace {

using nolt::StatusCode;
using testing::at_ms;
using testing::kDay;
using testing::kNow;

// The exit code is fixed at 0. Inside this function the parameter at_ms hides the imported helper
// of the same name.
nolt::FinalizeImportRunRequest request(std::string project, std::string run, int64_t at_ms) {
  nolt::FinalizeImportRunRequest r;
  r.set_project_id(std::move(project));
  r.set_run_id(std::move(run));
  r.set_exit_code(0);
  r.set_terminated_at_ms(at_ms);
  return r;
}

class FinalizeImportTest : public testing::LifecycleWritesTest {
 protected:
  void SetUp() override {
    LifecycleWritesTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // setup would go on with a broken database.
    if (HasFatalFailure()) return;
    std::shared_ptr<clickhouse::ClickHouseStore> store;
    testing::start_standin_store_with_schema(io_, standin_, store);
    if (HasFatalFailure()) return;
    stores_.store = std::move(store);
    stores_.import_enabled = true;
    // Ingested a day after kNow, so a finish time near kNow lies before the run's last ingest.
    seed({.run_id = "imp", .ordinal = 1, .ingested = at_ms(kNow + kDay)});
    seed({.run_id = "trashed", .ordinal = 2, .deleted = at_ms(kNow - kDay)});
  }
  // A failed statement ends only this helper; the test is marked as failed but carries on.
  void ch(std::string sql) {
    auto done = block_on(stores_.store->client.query(std::move(sql)));
    ASSERT_TRUE(done) << done.error().to_string();
  }
  nolt::StatusResult<nolt::Empty> finalize(nolt::FinalizeImportRunRequest r) {
    return block_on(finalize_import_run(stores_, std::move(r)));
  }

  std::optional<nolt::testing::ClickHouseStandin> standin_;
};

TEST_F(FinalizeImportTest, RefusalsInTheirOrder) {
  const std::string bad_time =
      "terminated_at_ms must be a nonzero epoch-milliseconds timestamp inside the storable range";
  // The first three requests break several rules at once, so the message shows which check runs
  // first: with import off, empty names and a zero time, the answer is about import. The explicit
  // length 4 keeps the NUL byte in the run id; PostgreSQL text cannot hold one, yet the answer is
  // a plain not_found.
  struct Case {
    bool enabled;
    nolt::FinalizeImportRunRequest request;
    StatusCode code;
    std::string message;
  } cases[] = {
      {false, request("", "", 0), StatusCode::failed_precondition,
       "bulk import is disabled on this server (set NOLT_IMPORT_ENABLED=1)"},
      {true, request("", "imp", 0), StatusCode::invalid_argument,
       "project_id and run_id are required"},
      {true, request("p", "imp", 0), StatusCode::invalid_argument, bad_time},
      {true, request("p", std::string("i\0mp", 4), 1), StatusCode::not_found,
       fmt::format("run p/{} was not found", std::string("i\0mp", 4))},
      {true, request("p", "trashed", 1), StatusCode::failed_precondition,
       "run p/trashed is unavailable (Trashed)"},
  };
  for (auto& c : cases) {
    // Set for each case, because the first one switches import off in the shared stores.
    stores_.import_enabled = c.enabled;
    auto answer = finalize(c.request);
    ASSERT_FALSE(answer) << c.message;
    EXPECT_EQ(answer.error().code, c.code) << c.message;
    EXPECT_EQ(answer.error().message, c.message);
  }
  EXPECT_TRUE(published().empty());
}

TEST_F(FinalizeImportTest, RegistersTheOutboxAndFinishesTheRun) {
  std::string values;
  for (int i = 0; i < 25000; ++i) {
    values += fmt::format("{}('p', 'imp', 'm{}', 2)", i ? "," : "", i);
  }
  // These names are 2050 or 2051 bytes long, 2049 letters and then the index, and they are the
  // twelve that must be left out.
  for (int i = 0; i < 12; ++i)
    values += fmt::format(",('p', 'imp', '{}{}', 2)", std::string(2049, 'x'), i);
  // Two of these names already have a row with another type in PostgreSQL, set up below. The row
  // of the run "other" must not be counted for "imp".
  values += ",('p', 'imp', 'was_text', 2),('p', 'imp', 'was_cdn', 2),('p', 'other', 'm0', 3)";
  ch("INSERT INTO vadr2.metric_registry_outbox (project_id, run_id, metric_name, metric_type) "
     "VALUES " +
     values);
  // Type 2 is NUMERIC. It replaces CDN but does not replace TEXT_STREAM, so the stored type
  // changes only when the incoming one ranks higher.
  run("INSERT INTO run_metrics VALUES ('p', 'imp', 'was_text', 'TEXT_STREAM'),"
      " ('p', 'imp', 'was_cdn', 'CDN')");
  auto done = finalize(request("p", "imp", kNow - 5000));
  ASSERT_TRUE(done) << done.error().message;
  // 25000 generated names plus the two that were there before. Those two are updated or kept, not
  // added again, and the twelve long names are absent.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM run_metrics WHERE run_id = 'imp'"), 25002);
  EXPECT_EQ(value("SELECT metric_type FROM run_metrics WHERE metric_name = 'was_text'"),
            "TEXT_STREAM");
  EXPECT_EQ(value("SELECT metric_type FROM run_metrics WHERE metric_name = 'was_cdn'"), "NUMERIC");
  // EXTRACT gives seconds, so the factor 1000 brings the value back to the milliseconds of the
  // request.
  EXPECT_EQ(scalar("SELECT (EXTRACT(EPOCH FROM terminated_at) * 1000)::BIGINT FROM runs"
                   " WHERE run_id = 'imp'"),
            kNow - 5000)
      << "the caller's time, even before the last ingest";
  EXPECT_EQ(scalar("SELECT exit_code FROM runs WHERE run_id = 'imp'"), 0);
  EXPECT_EQ(scalar("SELECT version FROM projects WHERE project_id = 'p'"), 1)
      << "one project bump for the finish";
  auto changes = published();
  ASSERT_EQ(changes.size(), 1u);
  // The metric change and the new run version arrive in one published change, not in two.
  EXPECT_EQ(changes[0].metrics_changed_runs, std::vector<std::string>{"imp"});
  EXPECT_EQ(changes[0].run_versions, (std::vector<std::pair<std::string, uint64_t>>{{"imp", 1}}));
}

// With the outbox table gone, any read of it fails the call with 14: a trashed run is refused
// before that, so its outbox is never read; the active run shows the read would have shown.
TEST_F(FinalizeImportTest, TrashedRunsOutboxIsNeverRead) {
  ch("RENAME TABLE vadr2.metric_registry_outbox TO vadr2.outbox_moved_away");
  auto trashed = finalize(request("p", "trashed", kNow));
  ASSERT_FALSE(trashed);
  EXPECT_EQ(trashed.error().code, StatusCode::failed_precondition) << trashed.error().message;
  EXPECT_EQ(trashed.error().message, "run p/trashed is unavailable (Trashed)");

  auto active = finalize(request("p", "imp", kNow));
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().code, StatusCode::unavailable) << active.error().message;
  EXPECT_TRUE(active.error().message.starts_with("metric registry read failed: "))
      << active.error().message;
  // A failed registry read leaves the active run unfinished as well: no exit code was written by
  // either call.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM runs WHERE exit_code IS NOT NULL"), 0);
}

TEST_F(FinalizeImportTest, ThroughTheServiceTheWarningIsLoggedInsideTheMethodSpan) {
  // One acceptable name and one of 2049 bytes: the call succeeds and still has something to warn
  // about.
  ch("INSERT INTO vadr2.metric_registry_outbox (project_id, run_id, metric_name, metric_type) "
     "VALUES ('p', 'imp', 'm', 2), ('p', 'imp', '" +
     std::string(2049, 'x') + "', 2)");
  auto service = std::make_shared<rpc::ServiceState>(
      std::make_shared<lifecycle::LifecycleBarrier>(), local::new_activity_tracker(true),
      stores_.versions, rpc::RpcInstruments{}, stores_);
  // Capturing starts before the call, so its warning is the first event kept.
  nolt::log::ScopedCapture capture;
  auto done = block_on(service->finalize_import_run({{}, {}, request("p", "imp", kNow)}));
  ASSERT_TRUE(done) << done.error().message;
  // A marker logged after the call has returned. If the method's span had leaked onto this thread,
  // it would show up on this event.
  NOLT_LOG(info, "nolt_server::query", "after the call");
  auto events = capture.events();
  // Exactly two events: the warning comes once for the call, and nothing else is captured.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "FinalizeImportRun excluded unregistrable metric identities");
  ASSERT_EQ(events[0].spans.size(), 1u);
  EXPECT_EQ(events[0].spans[0].name, "finalize_import_run");
  EXPECT_TRUE(events[0].spans[0].fields.empty()) << "this method records no request";
  EXPECT_TRUE(events[1].spans.empty());
}

}  // namespace
}  // namespace nolt_server::query
