// IngestMetricsBidi: batches in, acknowledgements out as soon as the points are stored. The
// handler starts a pump task and answers at once with the acknowledgement stream. The pump keeps
// up to NOLT_FLUSH_CONCURRENCY inserts of the stream in flight (each flush takes a flush
// permit), never two whose rows share a point identity, and acknowledges in flush order, each
// only after every earlier insert of the stream succeeded, with the number of points the stream
// had consumed at that flush. The first failure of any insert ends the stream at once. The pump
// runs on the worker of `caller` (the handler's executor).
#pragma once

#include <memory>

#include "common/core/status.h"
#include "common/grpc/handlers.h"
#include "nolt-server/src/ingest/flush_admission.h"
#include "proto/nolt.pb.h"

namespace nolt_server::ingest {

nolt::StatusResult<nolt::grpc::StreamAnswer<nolt::IngestAck>> ingest_metrics_bidi(
    std::shared_ptr<const FlushAdmission> admission,
    nolt::grpc::RequestStream<nolt::MetricsBatch> stream, const asio::any_io_executor& caller);

}  // namespace nolt_server::ingest
