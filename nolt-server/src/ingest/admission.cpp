/*
 * Decides whether a batch may be written and holds what keeps that answer good. Rows or a batch
 * summary become a sorted list of run keys; admit_runs then takes the runs' shared locks, asks
 * PostgreSQL for a run that cannot be written, and enters the submission gate, in that order. The
 * steps share one deadline, so time spent in one is lost to the next. The admission lasts as long
 * as the returned guards are held.
 */
#include "nolt-server/src/ingest/admission.h"

#include <algorithm>

#include "nolt-server/src/ingest/same_text.h"

namespace nolt_server::ingest {

namespace asio = boost::asio;

namespace {

// The lookup reads keys that outlive the coroutine only through its own copy.
asio::awaitable<LifecycleOutcome> lookup(pg::Pool& pool, std::vector<RunKey> keys) {
  co_return co_await pg::find_first_unwritable_run(pool, keys);
}

// Peels the layers from the outside in: a missed deadline, a failed query, then a run that was
// found. An empty optional means there was no unwritable run.
std::string_view lifecycle_label(const nolt::StatusResult<LifecycleOutcome>& checked) {
  if (!checked) return "timeout";
  if (!*checked) return "error";
  return **checked ? "rejected" : "active";
}

}  // namespace

nolt::Status admission_timeout_status() {
  return nolt::Status::format(nolt::StatusCode::unavailable, "pre-insert admission exceeded {}s",
                              5);
}

std::vector<RunKey> admission_keys(std::span<const clickhouse::MetricRow> rows) {
  std::vector<RunKey> keys;
  const clickhouse::MetricRow* last = nullptr;
  for (const auto& row : rows) {
    // A cheap skip for neighbouring rows of one run; the search below catches a run that comes
    // back later. Runs A, A, B, A give the keys A and B.
    if (last && same_text(last->run_id, row.run_id) && same_text(last->project_id, row.project_id))
      continue;
    last = &row;
    bool seen = std::any_of(keys.begin(), keys.end(), [&](const RunKey& k) {
      return k.project_id == row.project_id && k.run_id == row.run_id;
    });
    if (!seen) keys.push_back(RunKey{row.project_id, row.run_id});
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<RunKey> admission_keys(const BatchSummary& summary) {
  std::vector<RunKey> keys;
  keys.reserve(summary.touches.size());
  for (const auto& t : summary.touches) {
    keys.push_back(RunKey{std::string(t.project_id), std::string(t.run_id)});
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Needs an error or a found run: the optional is dereferenced below without a test, so an outcome
// with all runs Active must not come here.
nolt::Status run_write_rejection(const LifecycleOutcome& outcome) {
  if (!outcome) {
    return nolt::Status::format(nolt::StatusCode::unavailable, "run lifecycle check failed: {}",
                                outcome.error().to_string());
  }
  switch ((*outcome)->second) {
    case RunTrashState::Purged:
    case RunTrashState::Missing:
      return nolt::Status(nolt::StatusCode::not_found, "run does not exist");
    default:
      return nolt::Status(nolt::StatusCode::failed_precondition,
                          "run is in Trash and no longer writable");
  }
}

asio::awaitable<nolt::StatusResult<LifecycleOutcome>> timed_lifecycle_check(
    const nolt::async::Clock& clock, Deadline deadline, std::string_view stage, pg::Pool& pool,
    std::vector<RunKey> keys) {
  co_return co_await timed_admission_stage(clock, deadline, stage, lookup(pool, std::move(keys)));
}

asio::awaitable<nolt::StatusResult<nolt::async::SharedGuard>> timed_submission_gate(
    const nolt::async::Clock& clock, Deadline deadline, std::string_view stage,
    lifecycle::LifecycleLocks& locks) {
  co_return co_await timed_admission_stage(clock, deadline, stage, locks.enter_submission_gate());
}

asio::awaitable<nolt::StatusResult<AdmissionGuards>> admit_runs(const nolt::async::Clock& clock,
                                                                Deadline deadline, pg::Pool& pool,
                                                                lifecycle::LifecycleLocks& locks,
                                                                std::vector<RunKey> keys) {
  // The locks come before the check, so a state change made under a run's exclusive lock cannot
  // slip in between the check and the release of the guards. keys is still needed here; the check
  // below consumes it.
  NOLT_CO_LET(run_guards,
              timed_admission_stage(clock, deadline, "run_gate", locks.lock_runs_shared(keys)));

  auto lifecycle_started = clock.now();
  auto checked =
      co_await timed_lifecycle_check(clock, deadline, "lifecycle_check", pool, std::move(keys));
  // Recorded before the result is tested, so timeouts and errors are measured as well.
  nolt::metrics::registry()
      .histogram("vadr2_ingest_lifecycle_check_duration_seconds",
                 {{"outcome", lifecycle_label(checked)}})
      .record(
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - lifecycle_started));
  if (!checked) co_return std::unexpected(std::move(checked).error());
  // Only a query that succeeded and found nothing goes on; returning here destroys run_guards.
  if (!*checked || **checked) co_return std::unexpected(run_write_rejection(*checked));

  NOLT_CO_LET(gate, timed_submission_gate(clock, deadline, "submission_gate", locks));
  co_return AdmissionGuards(std::move(run_guards), std::move(gate));
}

asio::awaitable<nolt::StatusResult<AdmissionGuards>> admit_batch(
    const nolt::async::Clock& clock, Deadline deadline, pg::Pool& pool,
    lifecycle::LifecycleLocks& locks, std::span<const clickhouse::MetricRow> rows) {
  // Not a coroutine itself: the keys are copied out during the call, so rows need not live until
  // the result is awaited.
  return admit_runs(clock, deadline, pool, locks, admission_keys(rows));
}

}  // namespace nolt_server::ingest
