/*
 * Runs the bulk import: import_stream starts a detached consume_import_stream and returns the
 * receiving end of its channel. That task lets read_and_insert convert batches into the buffer and
 * call schedule_import_insert at each cut, then inserts the remainder itself. Buffer and counters
 * belong to the one task and need no lock; the streams share the insert permits. An acknowledged
 * point has been inserted or skipped, which is why the buffer must be empty before an
 * acknowledgement is sent.
 */
#include "nolt-server/src/bulk_import/import_lane.h"

#include <limits>

#include "common/async/mpsc.h"
#include "common/async/spawn.h"
#include "common/core/log.h"
#include "common/core/metrics.h"
#include "nolt-server/src/ingest/admission.h"
#include "nolt-server/src/ingest/insert_task.h"
#include "nolt-server/src/ingest/point_conversion.h"
#include "nolt-server/src/validation.h"

namespace nolt_server::bulk_import {

namespace {

using AckItem = nolt::StatusResult<nolt::IngestAck>;
using AckSender = nolt::async::MpscSender<AckItem>;
using Batches = nolt::grpc::RequestStream<nolt::MetricsBatch>;

constexpr std::uint64_t kRowOverhead = 168;

// Compares before adding, so the test itself cannot wrap: with a at the maximum less 1 and b = 2,
// a exceeds the maximum less 2 and the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

class AckStream final : public nolt::grpc::AnswerStream<nolt::IngestAck> {
 public:
  explicit AckStream(nolt::async::MpscReceiver<AckItem> rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<AckItem>> next() override { co_return co_await rx_.recv(); }

 private:
  nolt::async::MpscReceiver<AckItem> rx_;
};

AckItem ack_of(std::uint64_t consumed) {
  nolt::IngestAck ack;
  ack.set_accepted_points(consumed);
  return AckItem(std::move(ack));
}

// consumed counts every point read, skipped ones included; acked is the value of consumed at the
// last acknowledgement made while reading. It never exceeds consumed, so their unsigned difference
// cannot wrap.
struct Counters {
  std::uint64_t consumed = 0;
  std::uint64_t acked = 0;
  std::uint64_t skipped = 0;
};

// How a stream's reading ended: normally, with a status to send last, or silently because the
// client stopped reading acknowledgements.
struct Ended {
  std::optional<nolt::Status> error;
  bool client_gone = false;
};

asio::awaitable<Ended> read_and_insert(const ImportLaneConfig& lane, Batches& stream,
                                       const AckSender& tx, ImportBuffer& buffer, Counters& n) {
  for (;;) {
    auto item = co_await stream.next();
    // Two levels: an empty optional is the normal end of the stream, an item without a value
    // carries the status that broke it.
    if (!item) co_return Ended{};
    if (!*item) co_return Ended{std::move(*item).error()};
    nolt::MetricsBatch& batch = **item;
    auto identity = ingest::validate_batch_identity(batch.project_id(), batch.run_id());
    if (!identity) co_return Ended{std::move(identity).error()};
    // A cut's rows in one allocation, kept from cut to cut: growing a vector of rows step by step
    // costs more than converting them.
    if (buffer.rows.capacity() == 0) {
      buffer.rows.reserve(std::max<std::uint64_t>(lane.cut_rows, batch.points_size()));
    }
    for (auto& point : *batch.mutable_points()) {
      ++n.consumed;
      auto row = ingest::convert_metric_point(point, batch.project_id(), batch.run_id(), n.skipped);
      if (row) push_import_row(buffer, lane.tracker, std::move(*row));
    }
    // Tested after a whole batch, so an insert can exceed cut_rows: 249000 points since the last
    // acknowledgement and a batch of 5000 make a cut of up to 254000 rows. Skipped points count
    // too, so the buffer may hold fewer rows or none.
    if (n.consumed - n.acked >= lane.cut_rows || buffer.estimated_bytes >= lane.byte_cut) {
      auto inserted = co_await schedule_import_insert(lane, buffer);
      if (!inserted) co_return Ended{std::move(inserted).error()};
    }
    // Also true without an insert when all points so far were skipped: a first batch of 40 such
    // points is acknowledged as 40. The second condition keeps an empty batch from repeating the
    // last acknowledgement.
    if (buffer.rows.empty() && n.consumed > n.acked) {
      n.acked = n.consumed;
      auto sent = co_await tx.send(ack_of(n.consumed));
      if (!sent) co_return Ended{std::nullopt, true};
    }
  }
}

asio::awaitable<void> consume_import_stream(std::shared_ptr<const ImportLaneConfig> lane,
                                            Batches stream, AckSender tx) {
  ImportBuffer buffer;
  Counters n;
  Ended ended = co_await read_and_insert(*lane, stream, tx, buffer, n);
  // No rows are lost here, since the send that failed is made only with an empty buffer.
  if (ended.client_gone) co_return;
  if (!ended.error) {
    auto inserted = co_await schedule_import_insert(*lane, buffer);
    if (!inserted) ended.error = std::move(inserted).error();
  }
  // The buffer is dropped before the send because the send can wait for the client, and neither
  // the rows nor the work guard should be held that long.
  if (ended.error) {
    buffer = ImportBuffer{};  // rows not yet inserted are discarded
    (void)co_await tx.send(AckItem(std::unexpected(std::move(*ended.error))));
    co_return;
  }
  if (n.skipped > 0) {
    NOLT_LOG(warn, kTarget,
             fmt::format("Import skipped unstorable points (metric name > {} bytes or NUL, or "
                         "timestamp outside the Postgres range)",
                         kMaxMetricNameBytes),
             {"skipped_invalid", n.skipped});
  }
  (void)co_await tx.send(ack_of(n.consumed));
  NOLT_LOG(info, kTarget, "Import stream completed", {"consumed", n.consumed});
}

}  // namespace

std::uint64_t import_row_estimate(const clickhouse::MetricRow& row) {
  std::uint64_t bytes = kRowOverhead;
  // Uses capacity, not size, because the limit is about the memory held.
  for (const std::string* s : {&row.project_id, &row.run_id, &row.metric_name, &row.tag}) {
    bytes = saturating_add(bytes, s->capacity());
  }
  if (row.cdn_key) bytes = saturating_add(bytes, row.cdn_key->capacity());
  if (row.text_data) bytes = saturating_add(bytes, row.text_data->capacity());
  return bytes;
}

void push_import_row(ImportBuffer& buffer, const local::ActivityTrackerRef& tracker,
                     clickhouse::MetricRow row) {
  if (buffer.rows.empty() && !buffer.work && tracker) buffer.work = tracker->begin_work();
  // The estimate must come before the move on the next line, which takes the strings out of row.
  buffer.estimated_bytes = saturating_add(buffer.estimated_bytes, import_row_estimate(row));
  buffer.rows.push_back(std::move(row));
}

asio::awaitable<nolt::StatusResult<void>> schedule_import_insert(const ImportLaneConfig& lane,
                                                                 ImportBuffer& buffer) {
  if (buffer.rows.empty()) co_return nolt::StatusResult<void>{};
  // The permit comes before the admission, so a stream waiting for its turn holds no admission
  // guards. These then live until the function returns, covering the insert and the clearing of
  // the buffer.
  auto permit = co_await lane.insert_permits->acquire();
  if (!permit) {
    co_return std::unexpected(
        nolt::Status(nolt::StatusCode::unavailable, "import insert scheduler shutting down"));
  }
  const nolt::async::Clock& clock = *lane.clock;
  NOLT_CO_LET(guards,
              ingest::admit_batch(clock, std::nullopt, *lane.pool, *lane.locks, buffer.rows));
  // Started after the waits for permit and admission, so the histogram shows the insert alone;
  // failed inserts are recorded as well.
  auto started = clock.now();
  auto inserted = co_await clickhouse::insert_metric_points(lane.store->client, buffer.rows,
                                                            lane.insert_io, true);
  { auto released = std::move(*permit); }
  auto& reg = nolt::metrics::registry();
  reg.histogram("vadr2_import_insert_duration_seconds")
      .record(std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - started));
  if (!inserted) {
    reg.counter("vadr2_import_insert_failures_total").increment();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lane.insert_io).count();
    co_return std::unexpected(ingest::classify_insert_error(inserted.error(), seconds).second);
  }
  reg.counter("vadr2_import_rows_total").increment(buffer.rows.size());
  if (lane.tracker) lane.tracker->record_committed_ingest();
  // clear() keeps the capacity, so the next cut reuses the allocation. The row counter above has
  // to read the size before this.
  buffer.rows.clear();
  buffer.estimated_bytes = 0;
  buffer.work.reset();
  co_return nolt::StatusResult<void>{};
}

nolt::StatusResult<nolt::grpc::StreamAnswer<nolt::IngestAck>> import_stream(
    std::shared_ptr<const ImportLaneConfig> lane, Batches stream) {
  if (!lane || !lane->enabled) {
    return std::unexpected(
        nolt::Status(nolt::StatusCode::failed_precondition, std::string(kImportDisabled)));
  }
  auto [tx, rx] = nolt::async::mpsc_channel<AckItem>(1);
  // Copied out first: lane is moved from in the call below, and the order in which arguments are
  // evaluated is not fixed.
  auto executor = lane->executor;
  (void)nolt::async::spawn(executor,
                    consume_import_stream(std::move(lane), std::move(stream), std::move(tx)));
  return nolt::grpc::StreamAnswer<nolt::IngestAck>{{}, std::make_unique<AckStream>(std::move(rx))};
}

}  // namespace nolt_server::bulk_import
