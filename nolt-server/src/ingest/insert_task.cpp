/*
 * Runs one insert from admission to bookkeeping and returns the resources it held. Spawning
 * registers the batch's keys, raises the active gauge and packs keys, byte charge and permit into
 * a ticket that travels with the task. The task stores the rows, records their summary, gives up
 * the row memory, and only then reports through the ticket and releases it. InflightInserts is the
 * state shared with whoever schedules keyed batches: held keys, a count of running inserts and the
 * first failure, all under one mutex. A direct path performs the same insert without a ticket.
 */
#include "nolt-server/src/ingest/insert_task.h"

#include "common/async/workers.h"
#include "common/core/metrics.h"
#include "nolt-server/src/ingest/admission.h"

namespace nolt_server::ingest {

namespace {

constexpr std::string_view kFlushDurationMetric = "vadr2_flush_duration_seconds";

nolt::metrics::Gauge tasks_active() {
  return nolt::metrics::registry().gauge(kInsertTasksActiveMetric);
}

std::chrono::nanoseconds since(const nolt::async::Clock& clock, nolt::async::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - start);
}

// Steps shared by the spawned task and the awaited insert: draining check, admission, insert,
// accounting, release of the admission. The rows are dropped by the caller.
asio::awaitable<InsertResult> admit_and_insert(const IngestHandles& h,
                                               const std::vector<MetricRow>& rows) {
  // Comes first, so an insert refused during shutdown neither waits for admission nor contacts the
  // database.
  if (h.bookkeeping->draining()) co_return std::unexpected(shutting_down());
  const nolt::async::Clock& clock = *h.clock;
  // Summarized before the insert, as the admission takes its runs from the summary; recorded
  // only once the rows are stored.
  const BatchSummary summary = summarize_batch(rows);
  NOLT_CO_LET(guards, admit_runs(clock, clock.now() + h.timings.admission, *h.pool, *h.locks,
                                 admission_keys(summary)));

  auto& reg = nolt::metrics::registry();
  // Started after admission, so neither duration histogram includes the wait for it. On success
  // the flush duration also covers the commit record, which the insert duration leaves out.
  auto started = clock.now();
  auto inserted =
      co_await clickhouse::insert_metric_points(h.store->client, rows, h.timings.insert_io, false);
  reg.histogram("vadr2_ch_insert_duration_seconds").record(since(clock, started));
  if (!inserted) {
    auto io_seconds = std::chrono::duration_cast<std::chrono::seconds>(h.timings.insert_io).count();
    auto [label, status] = classify_insert_error(inserted.error(), io_seconds);
    reg.counter(kInsertAttemptsMetric, {{"outcome", label}}).increment();
    reg.histogram(kFlushDurationMetric).record(since(clock, started));
    co_return std::unexpected(std::move(status));
  }
  // No suspension from here to the commit record: the rows are stored, so is their summary.
  reg.counter(kInsertAttemptsMetric, {{"outcome", "success"}}).increment();
  reg.counter(kIngestPointsMetric).increment(rows.size());
  record_committed_batch(*h.bookkeeping, summary, clock.epoch_ms());
  reg.histogram(kFlushDurationMetric).record(since(clock, started));
  // Held until the summary is recorded, so that whoever the admission keeps out cannot get in
  // between the stored rows and their bookkeeping.
  guards.release();
  co_return InsertResult{};
}

// All arguments are taken by value because the task may outlive the caller, for example when the
// stream stops waiting at its deadline.
asio::awaitable<InsertResult> run_insert_task(IngestHandles handles, std::vector<MetricRow> rows,
                                              std::shared_ptr<RowStorage> storage,
                                              InsertTicket ticket,
                                              std::optional<local::WorkGuard> work_guard) {
  InsertResult result = co_await admit_and_insert(handles, rows);
  // The rows leave the task before the ticket releases the byte charge; otherwise the budget would
  // admit new data while this task still held the old.
  if (storage) storage->give_back(std::move(rows));
  rows = {};
  // Delivered before release, so that a failure is already on record when the freed keys wake the
  // scheduler.
  ticket.deliver(result);
  ticket.release();
  work_guard.reset();
  co_return result;
}

}  // namespace

nolt::Status shutting_down() {
  return nolt::Status(nolt::StatusCode::unavailable, "server shutting down");
}

// Returns whether a key is already held, and whether the insert may start. With a limit of 4 and 4
// inserts running, unrelated keys give {false, false}; a shared key gives {true, false} at any
// count. Nothing is reserved, so the answer holds only until the next registration.
std::pair<bool, bool> InflightInserts::slot_available(std::span<const std::uint64_t> keys,
                                                      std::uint64_t limit) {
  std::lock_guard lock(mutex_);
  bool conflict = false;
  if (!keys_.empty()) {
    for (auto k : keys) {
      if (keys_.contains(k)) {
        conflict = true;
        break;
      }
    }
  }
  return {conflict, !conflict && in_flight_ < limit};
}

// The set keeps no owner per key: if two inserts held the same key, the first release would free
// it for both. Callers therefore need a conflict-free answer from slot_available first. The count
// rises by one per insert, however many keys it has.
void InflightInserts::register_keys(std::span<const std::uint64_t> keys) {
  std::lock_guard lock(mutex_);
  // reserve() rehashes to the capacity it is given, a smaller one too: only when the keys would
  // not fit, so that inserts coming and going do not rebuild the set each time.
  const std::size_t wanted = keys_.size() + keys.size();
  if (wanted > keys_.max_load()) keys_.reserve(wanted);
  keys_.insert(keys.begin(), keys.end());
  ++in_flight_;
}

// Must follow exactly one register_keys for the same keys. The permit goes back under the lock and
// before the notification, so a woken waiter finds slot, keys and permit free together.
void InflightInserts::release_keys(std::span<const std::uint64_t> keys,
                                   std::optional<nolt::async::Permit> permit) {
  {
    std::lock_guard lock(mutex_);
    if (--in_flight_ == 0) {
      keys_ = {};  // the last insert's keys are all there is; returns the set's memory
    } else {
      for (auto k : keys) keys_.erase(k);
    }
    permit.reset();
  }
  wake.notify_one();
}

void InflightInserts::offer_failure(const nolt::Status& status) {
  {
    std::lock_guard lock(mutex_);
    // The first failure is kept, and later ones change nothing and wake nobody.
    if (first_failure_) return;
    first_failure_ = status;
  }
  wake.notify_one();
}

std::optional<nolt::Status> InflightInserts::first_failure() const {
  std::lock_guard lock(mutex_);
  return first_failure_;
}

std::size_t InflightInserts::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

std::size_t InflightInserts::keys_held() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

// Clearing the source's `live_` makes its release a no-op. This matters because a moved-from
// optional still tests as engaged, so `batch_keys_` alone would not show that ownership has passed
// on.
InsertTicket::InsertTicket(InsertTicket&& other) noexcept
    : batch_keys_(std::move(other.batch_keys_)),
      byte_charge_(std::move(other.byte_charge_)),
      flush_permit_(std::move(other.flush_permit_)),
      delivered_(other.delivered_),
      live_(std::exchange(other.live_, false)) {}

void InsertTicket::deliver(const InsertResult& result) {
  if (batch_keys_ && !result) batch_keys_->inflight->offer_failure(result.error());
  delivered_ = true;
}

void InsertTicket::release() {
  // The exchange lets the release run once, so a repeated call cannot lower the gauge or free the
  // keys twice.
  if (!std::exchange(live_, false)) return;
  if (batch_keys_) {
    // A ticket released without a delivered result still reports a failure, so the scheduler does
    // not take the lost insert for a success.
    if (!delivered_) {
      batch_keys_->inflight->offer_failure(
          nolt::Status(nolt::StatusCode::internal, "ClickHouse flush task ended without a result"));
    }
    batch_keys_->inflight->release_keys(batch_keys_->keys, std::move(flush_permit_));
    flush_permit_.reset();
  } else {
    flush_permit_.reset();
  }
  tasks_active().decrement();
  byte_charge_.release();
}

std::pair<std::string_view, nolt::Status> classify_insert_error(const nolt::Error& error,
                                                                std::int64_t io_seconds) {
  // A transport failure or a timeout leaves open whether the rows were stored, so both map to
  // unavailable with "outcome unknown"; other kinds become internal. The label feeds the attempts
  // counter.
  switch (error.kind()) {
    case nolt::ErrorKind::network:
      return {"network",
              nolt::Status::format(nolt::StatusCode::unavailable,
                                   "ClickHouse insert transport failed: {}; outcome unknown",
                                   error.to_string())};
    case nolt::ErrorKind::timeout:
      return {"timeout", nolt::Status::format(
                             nolt::StatusCode::unavailable,
                             "ClickHouse insert exceeded an I/O deadline of {}s; outcome unknown",
                             io_seconds)};
    default:
      return {"error", nolt::Status::format(nolt::StatusCode::internal,
                                            "ClickHouse insert failed: {}", error.to_string())};
  }
}

nolt::async::JoinHandle<InsertResult> spawn_insert_task(const FlushAdmission& admission, FlushBatch batch,
                                                 std::optional<nolt::async::Permit> permit,
                                                 std::optional<BatchKeys> batch_keys) {
  // Registered before the spawn, so the keys count as held as soon as this function returns, even
  // if the task has not yet run. It must also precede the move of `batch_keys` into the ticket.
  if (batch_keys) batch_keys->inflight->register_keys(batch_keys->keys);
  tasks_active().increment();
  InsertTicket ticket(std::move(batch_keys), std::move(batch.byte_charge), std::move(permit));
  return nolt::async::spawn(
      nolt::async::next_worker(admission.handles.executor),
      run_insert_task(admission.handles, std::move(batch.rows), std::move(batch.storage),
                      std::move(ticket), std::move(batch.work_guard)));
}

// Has no ticket, so it leaves the active gauge, permits and byte budget alone. `handles` is a
// reference and must outlive the await.
asio::awaitable<InsertResult> insert_rows_admitted(const IngestHandles& handles,
                                                   std::vector<MetricRow> rows) {
  co_return co_await admit_and_insert(handles, rows);
}

}  // namespace nolt_server::ingest
