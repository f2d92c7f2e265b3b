// Pre-insert admission: before rows reach ClickHouse their runs' locks are taken in shared mode
// in sorted key order (stage "run_gate"), the runs are checked Active in PostgreSQL
// ("lifecycle_check"), and the ClickHouse submission gate is entered in shared mode
// ("submission_gate"), all within one optional deadline. On failure every hold already taken is
// released. The holder drops the gate first, then the run locks.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/async/clock.h"
#include "common/async/deadline.h"
#include "common/async/rw_lock.h"
#include "common/core/metrics.h"
#include "common/core/status.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "nolt-server/src/ingest/ingest_bookkeeping.h"
#include "nolt-server/src/lifecycle/lifecycle.h"
#include "nolt-server/src/pg/pool.h"
#include "nolt-server/src/pg/run_rows.h"

namespace nolt_server::ingest {

namespace asio = boost::asio;

using Deadline = std::optional<nolt::async::Clock::time_point>;

// The status of every expired admission stage, whatever the stage and the time spent.
nolt::Status admission_timeout_status();

class AdmissionGuards {
 public:
  AdmissionGuards(std::vector<nolt::async::SharedGuard> run_guards,
                  nolt::async::SharedGuard gate_guard)
      : run_guards_(std::move(run_guards)), gate_guard_(std::move(gate_guard)) {}
  AdmissionGuards(AdmissionGuards&&) noexcept = default;
  AdmissionGuards& operator=(AdmissionGuards&&) noexcept = default;
  ~AdmissionGuards() { release(); }

  // The gate first, then the run locks.
  void release() {
    gate_guard_.reset();
    run_guards_.clear();
  }

 private:
  std::vector<nolt::async::SharedGuard> run_guards_;
  std::optional<nolt::async::SharedGuard> gate_guard_;
};

// The distinct (project_id, run_id) pairs of the rows, sorted ascending.
std::vector<RunKey> admission_keys(std::span<const clickhouse::MetricRow> rows);
// The same keys from the summary of those rows, which lists each run once: a batch that is
// summarized anyway needs no second pass over its rows.
std::vector<RunKey> admission_keys(const BatchSummary& summary);

// Without a deadline the operation runs to completion and nothing is measured. With one, the
// operation runs first (one that completes without waiting succeeds even past the deadline),
// the wait is recorded in vadr2_ingest_admission_wait_duration_seconds{stage, outcome} and an
// expired deadline answers admission_timeout_status().
template <typename T>
asio::awaitable<nolt::StatusResult<T>> timed_admission_stage(const nolt::async::Clock& clock,
                                                             Deadline deadline,
                                                             std::string_view stage,
                                                             asio::awaitable<T> op) {
  if (!deadline) co_return co_await std::move(op);
  struct Boxed {
    T value;
    bool abandoned;  // a value that came only because the deadline cancelled the operation
  };
  // Named first: gcc 12 destroys a brace-initialised temporary of a co_await expression twice.
  auto boxed = [](asio::awaitable<T> op) -> asio::awaitable<Boxed> {
    T value = co_await std::move(op);
    auto state = co_await asio::this_coro::cancellation_state;
    Boxed b{std::move(value), state.cancelled() != asio::cancellation_type::none};
    co_return b;
  };
  auto started = clock.now();
  auto done = co_await nolt::async::with_deadline(clock, *deadline, boxed(std::move(op)));
  if (done && done->abandoned) done = nolt::fail("deadline expired", nolt::ErrorKind::timeout);
  nolt::metrics::registry()
      .histogram("vadr2_ingest_admission_wait_duration_seconds",
                 {{"stage", stage}, {"outcome", done ? "success" : "timeout"}})
      .record(std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - started));
  if (!done) co_return std::unexpected(admission_timeout_status());
  co_return std::move(done->value);
}

using LifecycleOutcome = nolt::Result<std::optional<std::pair<RunKey, RunTrashState>>>;

// The refusal of a lifecycle outcome other than all runs Active.
nolt::Status run_write_rejection(const LifecycleOutcome& outcome);

asio::awaitable<nolt::StatusResult<LifecycleOutcome>> timed_lifecycle_check(
    const nolt::async::Clock& clock, Deadline deadline, std::string_view stage, pg::Pool& pool,
    std::vector<RunKey> keys);
asio::awaitable<nolt::StatusResult<nolt::async::SharedGuard>> timed_submission_gate(
    const nolt::async::Clock& clock, Deadline deadline, std::string_view stage,
    lifecycle::LifecycleLocks& locks);

// Admits the runs `keys` (admission_keys, sorted and distinct).
asio::awaitable<nolt::StatusResult<AdmissionGuards>> admit_runs(const nolt::async::Clock& clock,
                                                                Deadline deadline, pg::Pool& pool,
                                                                lifecycle::LifecycleLocks& locks,
                                                                std::vector<RunKey> keys);
// Admits the runs of the rows.
asio::awaitable<nolt::StatusResult<AdmissionGuards>> admit_batch(
    const nolt::async::Clock& clock, Deadline deadline, pg::Pool& pool,
    lifecycle::LifecycleLocks& locks, std::span<const clickhouse::MetricRow> rows);

}  // namespace nolt_server::ingest
