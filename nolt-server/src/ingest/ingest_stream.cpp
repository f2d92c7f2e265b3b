/*
 * Collects the points of one client stream into a cut of rows and flushes it through insert tasks,
 * one at a time. A single loop serves two event sources, a finished read and the cut's age limit,
 * and rechecks both after each wake-up. A flush is awaited inside the loop, so no further point is
 * handled until its insert has answered or the wait has run out. The acknowledgement is sent only
 * after the last flush succeeded; an earlier failure returns its status instead.
 */
#include "nolt-server/src/ingest/ingest_stream.h"

#include "common/async/deadline.h"
#include "common/core/log.h"
#include "common/core/metrics.h"
#include "nolt-server/src/ingest/pending_tick.h"
#include "nolt-server/src/ingest/point_conversion.h"
#include "nolt-server/src/ingest/stream_read.h"
#include "nolt-server/src/validation.h"

namespace nolt_server::ingest {

namespace {

constexpr std::string_view kIngestStreamTarget = "nolt_server::ingest";

}  // namespace

asio::awaitable<InsertResult> await_insert(const nolt::async::Clock& clock,
                                           nolt::async::Clock::time_point deadline,
                                           std::int64_t wait_seconds,
                                           nolt::async::JoinHandle<InsertResult> task,
                                           InflightInserts* offer_timeout) {
  // The result is nested: the outer level is empty when the deadline passed, the next holds an
  // error when the task itself failed, and the innermost is the insert's own result. Each level is
  // tested before the next is opened.
  auto joined = co_await nolt::async::with_deadline(clock, deadline, std::move(task).join());
  if (!joined) {
    nolt::metrics::registry().counter(kInsertResponseTimeoutsMetric).increment();
    auto status =
        nolt::Status::format(nolt::StatusCode::unavailable,
                             "ClickHouse insert exceeded {}s; outcome unknown", wait_seconds);
    if (offer_timeout) offer_timeout->offer_failure(status);
    co_return std::unexpected(std::move(status));
  }
  if (!*joined) {
    co_return std::unexpected(nolt::Status::format(
        nolt::StatusCode::internal, "ClickHouse flush task failed: {}", joined->error().message()));
  }
  co_return std::move(**joined);
}

std::optional<bool> cut_push_point(const FlushAdmission& admission, Cut& cut,
                                   const nolt::MetricsBatch& batch, nolt::MetricPoint& point,
                                   std::uint64_t& skipped) {
  // Tested before the row is built, so an unstorable point never reaches the cut.
  if (!point_storable(point, skipped)) return std::nullopt;
  return cut_emplace_row(
      cut, admission.byte_budget, admission.handles.bookkeeping->tracker(),
      [&] { return make_metric_row(point, batch.project_id(), batch.run_id()); });
}

asio::awaitable<nolt::StatusResult<void>> flush_stream_cut(const FlushAdmission& admission,
                                                           Cut& cut) {
  // The permit is taken before the cut is emptied, so the rows stay in the cut while waiting and
  // when the permit is refused.
  std::optional<nolt::async::Permit> permit;
  if (admission.cap_unary_flushes) {
    NOLT_CO_LET(taken, acquire_flush_permit(admission));
    permit.emplace(std::move(taken));
  }
  FlushBatch batch = cut_take(cut);
  const nolt::async::Clock& clock = *admission.handles.clock;
  // The clock starts after the permit wait, which therefore does not use up the insert's time. The
  // permit moves into the task, so giving up here does not free it.
  auto deadline = clock.now() + admission.handles.timings.stream_wait;
  auto task = spawn_insert_task(admission, std::move(batch), std::move(permit), std::nullopt);
  auto wait_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(admission.handles.timings.stream_wait)
          .count();
  co_return co_await await_insert(clock, deadline, wait_seconds, std::move(task));
}

asio::awaitable<nolt::StatusResult<nolt::IngestAck>> ingest_metrics(
    std::shared_ptr<const FlushAdmission> admission,
    nolt::grpc::RequestStream<nolt::MetricsBatch> stream) {
  const FlushAdmission& a = *admission;
  const nolt::async::Clock& clock = *a.handles.clock;
  auto executor = co_await asio::this_coro::executor;

  Cut cut;
  cut.storage = a.row_storage;
  std::uint64_t accepted = 0;
  std::uint64_t skipped = 0;
  nolt::async::Clock::time_point tick_at{};
  // The parked read and the tick wake the same notification.
  auto events = std::make_shared<nolt::async::Notify>();
  PendingRead<nolt::MetricsBatch> reader(std::move(stream), a.byte_budget, events);
  PendingTick ticker(admission, clock, events);

  for (;;) {
    reader.start(executor);
    // The tick is tested first, and only while the cut holds rows.
    bool tick_armed = !cut.empty();
    // Testing age before input keeps a client whose batches are always ready from holding rows
    // past their limit. The flush empties the cut, so the next pass finds the tick unarmed.
    if (tick_armed && clock.now() >= tick_at) {
      NOLT_CO_CHECK(flush_stream_cut(a, cut));
      continue;
    }
    if (!reader.ready()) {
      // With an empty cut `tick_at` is unset or left from an earlier cut, so no timer is armed and
      // only the read can wake the loop.
      if (tick_armed) ticker.arm(executor, tick_at);
      co_await events->wait();
      continue;
    }
    auto item = reader.take();
    if (!item) break;  // the client closed its side
    if (!*item) co_return std::unexpected(std::move(*item).error());
    nolt::MetricsBatch& batch = **item;

    NOLT_CO_TRY(validate_batch_identity(batch.project_id(), batch.run_id()));
    for (auto& point : *batch.mutable_points()) {
      bool was_empty = cut.empty();
      const auto due = cut_push_point(a, cut, batch, point, skipped);
      if (!due) continue;
      ++accepted;
      if (*due) {
        NOLT_CO_CHECK(flush_stream_cut(a, cut));
      } else if (was_empty) {
        // Only the first row sets the time; later rows do not postpone it. If 10003 small storable
        // points arrive in one batch, row 10000 triggers a flush, row 10001 finds the cut empty
        // and starts a new age, and three rows remain.
        tick_at = clock.now() + a.handles.timings.cut_age;
      }
    }
    if (worth_recycling(batch)) reader.recycle(std::move(batch));
  }

  // The end of the stream triggers no flush by itself, so the rows still below the limits are
  // written here.
  if (!cut.empty()) {
    NOLT_CO_CHECK(flush_stream_cut(a, cut));
  }
  if (skipped != 0) {
    NOLT_LOG(warn, kIngestStreamTarget,
             fmt::format("Skipped unstorable points (metric name > {} bytes or NUL, or timestamp "
                         "outside the Postgres range)",
                         kMaxMetricNameBytes),
             {"skipped_invalid", skipped});
  }
  NOLT_LOG(info, kIngestStreamTarget, "Ingest stream completed", {"total_points", accepted});
  nolt::IngestAck ack;
  ack.set_accepted_points(accepted);
  co_return ack;
}

}  // namespace nolt_server::ingest
