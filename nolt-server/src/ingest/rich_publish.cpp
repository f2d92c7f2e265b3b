/*
 * Validates one media point and writes it by one of two routes, chosen by whether the request
 * carries a mutation version. publish_rich_mutation builds the row and hands an unversioned one to
 * insert_rows_admitted. publish_versioned first settles the point's head in PostgreSQL and then
 * calls insert_rich_row, so a superseded or conflicting version never reaches ClickHouse. The
 * permit, run guards and gate collected on the way stay in its coroutine frame until the insert
 * and the bookkeeping are done.
 */
#include "nolt-server/src/ingest/rich_publish.h"

#include "common/core/metrics.h"
#include "nolt-server/src/ingest/admission.h"
#include "nolt-server/src/ingest/insert_task.h"
#include "nolt-server/src/ingest/point_conversion.h"
#include "nolt-server/src/pg/rich_heads.h"

namespace nolt_server::ingest {

namespace {

using nolt::Status;
using nolt::StatusCode;
using Answer = nolt::StatusResult<nolt::PublishRichMutationResponse>;

bool storable(const nolt::PublishRichMutationRequest& r) {
  return r.project_id() != kReservedProjectId &&
         rich_identifiers_storable(r.project_id(), r.run_id(), r.metric_name(), r.tag()) &&
         fits_without_nul(r.cdn_key(), kMaxCdnKeyBytes) && timestamp_storable(r.timestamp_ms());
}

// Outcome 1 means the row was written, 2 that the head already held this mutation and the row was
// written again, 3 that the mutation was superseded and nothing was written. Without a head the
// version field stays unset.
nolt::PublishRichMutationResponse answer(int32_t outcome, std::optional<uint64_t> head) {
  nolt::PublishRichMutationResponse r;
  r.set_outcome(outcome);
  if (head) r.set_mutation_version(*head);
  return r;
}

asio::awaitable<nolt::StatusResult<void>> insert_rich_row(const IngestHandles& h,
                                                          const clickhouse::RichMetricRow& row) {
  auto io = std::chrono::duration_cast<clickhouse::Duration>(h.timings.insert_io);
  auto io_seconds = std::chrono::duration_cast<std::chrono::seconds>(h.timings.insert_io).count();
  auto fail = [&](const nolt::Error& e) {
    // A timeout does not tell whether ClickHouse took the row, so it is reported as unavailable
    // with an unknown outcome, while other errors become internal.
    if (e.kind() == nolt::ErrorKind::timeout) {
      return Status::format(StatusCode::unavailable,
                            "ClickHouse rich insert exceeded an I/O deadline of {}s; outcome "
                            "unknown",
                            io_seconds);
    }
    return Status::format(StatusCode::internal, "ClickHouse rich insert failed: {}",
                          e.to_string());
  };
  clickhouse::Deadlines deadlines{io, io};
  auto insert =
      co_await clickhouse::open_rich_metric_insert(h.store->client, "vadr2.rich_metrics", deadlines);
  if (!insert) co_return std::unexpected(fail(insert.error()));
  insert->encode(row);
  auto ended = co_await insert->end();
  if (!ended) co_return std::unexpected(fail(ended.error()));
  co_return nolt::StatusResult<void>{};
}

asio::awaitable<Answer> publish_versioned(const FlushAdmission& a, MetricRow row,
                                          clickhouse::RichMetricRow rich) {
  const IngestHandles& h = a.handles;
  const nolt::async::Clock& clock = *h.clock;
  if (h.bookkeeping->draining()) co_return std::unexpected(shutting_down());
  // Declared in the reverse of their release: gate, run lock, key, permit.
  std::optional<nolt::async::Permit> permit;
  if (a.cap_unary_flushes) {
    NOLT_CO_LET(taken, acquire_flush_permit(a));
    permit.emplace(std::move(taken));
    // The wait for a permit may be long, so draining may have begun since the first test.
    if (h.bookkeeping->draining()) co_return std::unexpected(shutting_down());
  }
  std::vector<RunKey> keys{RunKey{row.project_id, row.run_id}};
  // The budget starts only once the permit is held, so time spent queueing for it does not count.
  // The stages below share this one instant: if the run lock uses 2 s of a 5 s budget, 3 s remain
  // for the rest.
  Deadline deadline = clock.now() + h.timings.admission;

  NOLT_CO_LET(run_guards, timed_admission_stage(clock, deadline, "rich_run_gate",
                                                h.locks->lock_runs_shared(keys)));
  NOLT_CO_LET(checked,
              timed_lifecycle_check(clock, deadline, "rich_lifecycle_check", *h.pool, keys));
  // Refuses both when the check itself failed and when it answered true; only a successful false
  // lets the write go on.
  if (!checked || *checked) co_return std::unexpected(run_write_rejection(checked));
  NOLT_CO_LET(gate, timed_submission_gate(clock, deadline, "rich_submission_gate", *h.locks));

  pg::RichPointKey point{rich.project_id, rich.run_id, rich.metric_name, rich.tag, rich.step};
  NOLT_CO_LET(cas, timed_admission_stage(clock, deadline, "rich_head_cas",
                                         pg::compare_and_set_rich_head(*h.pool, point, rich.cdn_key,
                                                                       rich.mutation_version)));
  if (!cas) {
    co_return std::unexpected(Status::format(
        StatusCode::unavailable, "rich mutation CAS failed: {}", cas.error().to_string()));
  }
  using Kind = pg::RichHeadOutcome::Kind;
  const pg::RichHeadOutcome& head = *cas;
  int32_t outcome = 1;
  // There is no default: a kind added without a case here would be inserted and answered as
  // outcome 1.
  switch (head.kind) {
    case Kind::Applied:
      break;
    case Kind::AlreadyApplied:
      outcome = 2;
      break;
    // Answered with the version that holds the head, not the requested one, and without an insert.
    case Kind::Superseded:
      co_return answer(3, head.head_version);
    case Kind::ResourceConflict:
      co_return std::unexpected(
          Status::format(StatusCode::data_loss, "mutation version {} already names a different "
                                                "resource ({})",
                         rich.mutation_version, head.head_resource_id));
    case Kind::EpochAhead:
      co_return std::unexpected(Status::format(
          StatusCode::data_loss,
          "mutation version {}: uses a writer epoch newer than the run's allocated epoch {}",
          rich.mutation_version, head.run_epoch));
  }

  // A failed insert returns here, so the bookkeeping and the counter see committed rows only. What
  // is inserted is `rich`; `row` serves to summarize the batch.
  NOLT_CO_CHECK(insert_rich_row(h, rich));
  std::span<const MetricRow> rows(&row, 1);
  record_committed_batch(*h.bookkeeping, summarize_batch(rows), clock.epoch_ms());
  nolt::metrics::registry().counter(kIngestPointsMetric).increment();
  co_return answer(outcome, rich.mutation_version);
}

}  // namespace

asio::awaitable<Answer> publish_rich_mutation(const FlushAdmission& admission,
                                              nolt::PublishRichMutationRequest request) {
  if (!storable(request)) {
    co_return std::unexpected(
        Status(StatusCode::invalid_argument,
               "rich mutation contains an unstorable identifier, resource id, or timestamp"));
  }
  const local::ActivityTrackerRef& tracker = admission.handles.bookkeeping->tracker();
  // Held in this frame until either route has finished; stays empty when there is no tracker.
  std::optional<local::WorkGuard> work = tracker ? tracker->begin_work() : std::nullopt;
  MetricRow row{.project_id = request.project_id(),
                .run_id = request.run_id(),
                .metric_name = request.metric_name(),
                .tag = request.tag(),
                .step = request.step(),
                .timestamp_ms = request.timestamp_ms(),
                .cdn_key = request.cdn_key()};
  if (request.has_mutation_version()) {
    uint64_t version = request.mutation_version();
    // Both 32-bit halves must be nonzero. Version 4294967297 is (1 << 32) + 1 and passes;
    // 4294967296 has a zero low half and 7 a zero high half, so both are refused.
    if ((version >> 32) == 0 || (version & 0xffffffffULL) == 0) {
      co_return std::unexpected(
          Status(StatusCode::invalid_argument,
                 "mutation_version must contain nonzero writer_epoch and mutation_seq fields"));
    }
    // Copied from `row` before that is moved on, since publish_versioned needs both. Dereferencing
    // cdn_key is valid because `row` was built with it set.
    clickhouse::RichMetricRow rich{.project_id = row.project_id,
                                   .run_id = row.run_id,
                                   .metric_name = row.metric_name,
                                   .tag = row.tag,
                                   .step = row.step,
                                   .timestamp_ms = row.timestamp_ms,
                                   .cdn_key = *row.cdn_key,
                                   .mutation_version = version};
    co_return co_await publish_versioned(admission, std::move(row), std::move(rich));
  }
  std::vector<MetricRow> rows;
  rows.push_back(std::move(row));
  NOLT_CO_CHECK(insert_rows_admitted(admission.handles, std::move(rows)));
  co_return answer(1, std::nullopt);
}

}  // namespace nolt_server::ingest
