// Pre-insert admission on PostgreSQL, with time on a manual clock: key order, refusals by the
// first sorted key, and which stage a held lock or gate times out.
#include <gtest/gtest.h>

#include "common/core/metrics.h"
#include "nolt-server/src/ingest/admission.h"
#include "nolt-server/tests/support/ingest_stack.h"

namespace nolt_server::ingest {
namespace {

using namespace std::chrono_literals;

// Drives admit_batch through the stack's runtime, pool and locks, while its deadline is measured
// on a manual clock that moves only when a test advances it. Histogram counts are read before and
// after an admission and compared, so samples left by earlier work do not matter. The admit helper
// runs to the end on the calling thread; admit_until_timeout spawns the admission instead, so that
// the calling thread stays free to move time. Tests that block a stage keep the lock's guard in a
// local until the outcome is known.
MetricRow row(std::string run_id) {
  return MetricRow{.project_id = "p", .run_id = std::move(run_id), .metric_name = "m",
                   .value = 1.0f};
}

// Gives the number of samples, not the seconds they add up to, so one more wait raises it by one
// whatever its length.
uint64_t waits(std::string_view stage, std::string_view outcome) {
  return nolt::metrics::registry()
      .histogram("vadr2_ingest_admission_wait_duration_seconds",
                 {{"stage", stage}, {"outcome", outcome}})
      .count();
}
uint64_t lifecycle(std::string_view outcome) {
  return nolt::metrics::registry()
      .histogram("vadr2_ingest_lifecycle_check_duration_seconds", {{"outcome", outcome}})
      .count();
}
// Summed over the four outcomes, so an unchanged total shows that no lookup was recorded under any
// of them.
uint64_t lifecycle_samples() {
  return lifecycle("active") + lifecycle("rejected") + lifecycle("error") + lifecycle("timeout");
}

class AdmissionTest : public testing::IngestStack {
 protected:
  std::shared_ptr<nolt::async::ManualClock> manual_ = std::make_shared<nolt::async::ManualClock>();

  nolt::StatusResult<ingest::AdmissionGuards> admit(std::vector<MetricRow> rows,
                                                    ingest::Deadline deadline) {
    // The lambda captures nothing and takes its inputs as parameters: parameters are kept in the
    // coroutine frame across suspensions, while captures would stay in the temporary closure
    // object.
    return run([](AdmissionTest* t, std::vector<MetricRow> rows, ingest::Deadline deadline)
                   -> asio::awaitable<nolt::StatusResult<ingest::AdmissionGuards>> {
      co_return co_await admit_batch(*t->manual_, deadline, *t->pool_, *t->locks_, rows);
    }(this, std::move(rows), deadline));
  }
  // Starts an admission 5 s from now and moves the clock past it once it waits.
  nolt::StatusResult<ingest::AdmissionGuards> admit_until_timeout(std::vector<MetricRow> rows) {
    auto task =
        runtime_->spawn([](AdmissionTest* t, std::vector<MetricRow> rows)
                            -> asio::awaitable<nolt::StatusResult<ingest::AdmissionGuards>> {
          // The deadline is computed when the coroutine starts, but the clock has not moved by
          // then, so it is the same 5 s mark that the advance below reaches.
          co_return co_await admit_batch(*t->manual_, t->manual_->now() + 5s, *t->pool_,
                                         *t->locks_, rows);
        }(this, std::move(rows)));
    // Waits in real time, at least 3 s in 1 ms steps, for the admission to sleep on the clock.
    // Advancing earlier would move the start along with the deadline and nothing would expire.
    for (int i = 0; i < 3000 && manual_->sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_GT(manual_->sleepers(), 0u) << "the admission never waited";
    std::this_thread::sleep_for(50ms);  // let it reach the stage's wait
    manual_->advance(5s);
    auto out = runtime_->block_on(std::move(task).join());
    // Two results are nested: this one says that the task was joined, the inner one is the
    // admission's own answer, which callers expect to be an error.
    EXPECT_TRUE(out);
    return std::move(*out);
  }
  // Probes by taking the exclusive lock with a limit of 2 s. The guard is a local of the
  // coroutine, so the probe does not keep the lock afterwards.
  bool run_lock_free(const std::string& run_id) {
    auto got = run([](AdmissionTest* t, std::string run_id) -> asio::awaitable<bool> {
      RunKey key{"p", std::move(run_id)};  // named: gcc 12 destroys a braced temporary twice
      auto guard = co_await nolt::async::with_deadline(2s, t->locks_->lock_run_exclusive(key));
      co_return guard.has_value();
    }(this, run_id));
    return got;
  }
};

TEST_F(AdmissionTest, KeysAreDistinctAndSorted) {
  // Run c appears under two projects, and ("o", "c") must come first although c is the last run
  // id: the project is compared before the run.
  std::vector<MetricRow> rows{row("b"), row("b"), row("a"), row("c"), row("a"), row("b")};
  rows.push_back(MetricRow{.project_id = "o", .run_id = "c", .metric_name = "m", .value = 1.0f});
  auto keys = admission_keys(rows);
  EXPECT_EQ(keys, (std::vector<RunKey>{{"o", "c"}, {"p", "a"}, {"p", "b"}, {"p", "c"}}));
  EXPECT_EQ(admission_keys(summarize_batch(rows)), keys) << "from the batch's summary";
}

TEST_F(AdmissionTest, RefusalNamesTheFirstSortedKeysState) {
  pg_.psql(
      "INSERT INTO runs (project_id, run_id, run_name, ordinal, deleted_at) VALUES "
      "('p', 'c-trashed', 'c', 2, now()), ('p', 'a-trashed', 'a', 3, now())");
  // In both cases the key that sorts first is last in the batch. Taken in batch order, the first
  // case would answer for c-trashed; sorted, a-missing comes first and gives not_found.
  const struct {
    std::vector<MetricRow> rows;
    nolt::StatusCode code;
    const char* message;
  } cases[] = {
      {{row("c-trashed"), row("a-missing")}, nolt::StatusCode::not_found, "run does not exist"},
      {{row("c-missing"), row("a-trashed")}, nolt::StatusCode::failed_precondition,
       "run is in Trash and no longer writable"},
  };
  for (const auto& c : cases) {
    auto rejected = lifecycle("rejected");
    auto waited = waits("lifecycle_check", "success");
    auto out = admit(c.rows, std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, c.code);
    EXPECT_EQ(out.error().message, c.message);
    EXPECT_EQ(lifecycle("rejected"), rejected + 1) << "recorded without a deadline too";
    EXPECT_EQ(waits("lifecycle_check", "success"), waited) << "no wait sample without a deadline";
  }
  // This run was in the first refused batch, so a lock kept after a refusal would show here.
  EXPECT_TRUE(run_lock_free("c-trashed"));
  EXPECT_TRUE(admit({row("r")}, manual_->now() + 5s)) << "an Active run is admitted";
}

TEST_F(AdmissionTest, HeldRunLockTimesOutAtTheRunGate) {
  RunKey key{"p", "r"};
  // The guard has to live until the admission has timed out; dropped earlier, it would let the run
  // gate open.
  auto held = run(locks_->lock_run_exclusive(key));
  auto timeouts = waits("run_gate", "timeout");
  auto samples = lifecycle_samples();
  auto out = admit_until_timeout({row("r")});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, nolt::StatusCode::unavailable);
  EXPECT_EQ(out.error().message, "pre-insert admission exceeded 5s");
  EXPECT_EQ(waits("run_gate", "timeout"), timeouts + 1);
  EXPECT_EQ(lifecycle_samples(), samples) << "no lifecycle sample after a run-gate time-out";
}

TEST_F(AdmissionTest, HeldGateTimesOutAndReleasesTheRunLocks) {
  // Only the submission gate is held, so the run locks and the lifecycle lookup succeed first.
  // That is why the active count rises by one even though the admission fails.
  auto gate = run(locks_->enter_submission_gate_exclusive());
  auto timeouts = waits("submission_gate", "timeout");
  auto active = lifecycle("active");
  auto out = admit_until_timeout({row("r")});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "pre-insert admission exceeded 5s");
  EXPECT_EQ(waits("submission_gate", "timeout"), timeouts + 1);
  EXPECT_EQ(lifecycle("active"), active + 1);
  EXPECT_TRUE(run_lock_free("r")) << "the run lock was kept after the gate time-out";
}

TEST_F(AdmissionTest, StageThatCompletesAtOnceSucceedsPastTheDeadline) {
  auto gate_ok = waits("run_gate", "success");
  auto lookup_timeouts = waits("lifecycle_check", "timeout");
  // The deadline is a second in the past from the start, so no clock advance is needed and the
  // call can run on this thread.
  auto out = admit({row("r")}, manual_->now() - 1s);
  ASSERT_FALSE(out) << "the lookup waits for PostgreSQL, so the passed deadline stops it";
  EXPECT_EQ(waits("run_gate", "success"), gate_ok + 1) << "free locks are taken at once";
  EXPECT_EQ(waits("lifecycle_check", "timeout"), lookup_timeouts + 1);
  EXPECT_TRUE(run_lock_free("r"));
}

}  // namespace
}  // namespace nolt_server::ingest
