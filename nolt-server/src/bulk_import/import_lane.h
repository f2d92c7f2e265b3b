// ImportMetricsBidi: the points of a finished run in large inserts. The call answers at once with
// an acknowledgement stream (capacity 1) fed by a detached task that reads the batches, buffers
// the storable points and inserts the buffer once cut_rows points were consumed since the last
// acknowledgement or its estimate reached 64 MiB (judged between batches), each insert after the
// ingest admission (run locks, run states, submission gate) under an insert permit of the lane.
// An acknowledgement carries the points consumed so far (skipped ones included: it is a resume
// position) and is sent only while nothing is buffered; a final one always ends a stream that
// ended normally, an error status ends any other. No ingest bookkeeping happens here: versions,
// times and metric registration wait for FinalizeImportRun.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/core/status.h"
#include "common/grpc/handlers.h"
#include "nolt-server/src/bulk_import/import_config.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "proto/nolt.pb.h"

namespace nolt_server::bulk_import {

struct ImportBuffer {
  std::vector<clickhouse::MetricRow> rows;
  std::uint64_t estimated_bytes = 0;  // saturating
  std::optional<local::WorkGuard> work;  // present exactly while rows are buffered
};

// 168 plus the allocated bytes of the row's strings.
std::uint64_t import_row_estimate(const clickhouse::MetricRow& row);
void push_import_row(ImportBuffer& buffer, const local::ActivityTrackerRef& tracker,
                     clickhouse::MetricRow row);

// Inserts the whole buffer and empties it; on failure the buffer keeps its rows.
asio::awaitable<nolt::StatusResult<void>> schedule_import_insert(const ImportLaneConfig& lane,
                                                                 ImportBuffer& buffer);

nolt::StatusResult<nolt::grpc::StreamAnswer<nolt::IngestAck>> import_stream(
    std::shared_ptr<const ImportLaneConfig> lane,
    nolt::grpc::RequestStream<nolt::MetricsBatch> stream);

}  // namespace nolt_server::bulk_import
