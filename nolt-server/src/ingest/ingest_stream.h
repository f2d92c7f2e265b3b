// IngestMetrics: a client stream of MetricsBatch answered, once the client closed its side, with
// the number of accepted points. Rows collect in the stream's own cut, which is flushed when due
// (10000 rows or 8388608 estimated bytes, even mid-batch), 2 s after its first row, and at the
// end; each flush starts an insert task and waits for it at most 12 s. The next batch is read
// only while the byte budget has room. The first failing flush ends the stream with its status.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "common/grpc/handlers.h"
#include "nolt-server/src/ingest/cut.h"
#include "nolt-server/src/ingest/flush_admission.h"
#include "nolt-server/src/ingest/insert_task.h"
#include "proto/nolt.pb.h"

namespace nolt_server::ingest {

// The wait for an insert's result, bounded by `deadline`; the task runs on after a give-up,
// whose status is also offered to `offer_timeout` when given.
asio::awaitable<InsertResult> await_insert(const nolt::async::Clock& clock,
                                           nolt::async::Clock::time_point deadline,
                                           std::int64_t wait_seconds,
                                           nolt::async::JoinHandle<InsertResult> task,
                                           InflightInserts* offer_timeout = nullptr);

// Appends a point of `batch` to the cut, its row written in place: none when the point is not
// stored (counted in `skipped` when unstorable), else whether the cut is now due.
std::optional<bool> cut_push_point(const FlushAdmission& admission, Cut& cut,
                                   const nolt::MetricsBatch& batch, nolt::MetricPoint& point,
                                   std::uint64_t& skipped);

asio::awaitable<nolt::StatusResult<void>> flush_stream_cut(const FlushAdmission& admission,
                                                           Cut& cut);

asio::awaitable<nolt::StatusResult<nolt::IngestAck>> ingest_metrics(
    std::shared_ptr<const FlushAdmission> admission,
    nolt::grpc::RequestStream<nolt::MetricsBatch> stream);

}  // namespace nolt_server::ingest
