// The process-wide flush admission every ingest handler shares: the service handles an insert
// task needs, the flush semaphore (NOLT_FLUSH_CONCURRENCY permits), the byte budget
// (NOLT_INGEST_BYTE_CAP) and whether IngestMetrics flushes take a permit
// (NOLT_CAP_UNARY_FLUSHES). Built once at start-up; lives for the whole process.
//
// The waits that tests must shorten are fields of IngestTimings, with the system's values.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/async/clock.h"
#include "common/async/semaphore.h"
#include "common/core/error.h"
#include "common/core/status.h"
#include "nolt-server/src/clickhouse/store.h"
#include "nolt-server/src/ingest/cut.h"
#include "nolt-server/src/ingest/ingest_bookkeeping.h"
#include "nolt-server/src/lifecycle/lifecycle.h"
#include "nolt-server/src/pg/pool.h"

namespace nolt_server::ingest {

// The ingest series that the flush admission exports at zero and the insert path updates.
inline constexpr std::string_view kInsertAttemptsMetric = "vadr2_ch_insert_attempts_total";
inline constexpr std::string_view kInsertResponseTimeoutsMetric =
    "vadr2_ch_insert_response_timeouts_total";
inline constexpr std::string_view kInsertTasksActiveMetric = "vadr2_ch_insert_tasks_active";
inline constexpr std::string_view kFlushCutsMetric = "vadr2_ingest_flush_cuts_total";
inline constexpr std::string_view kIngestPointsMetric = "vadr2_ingest_points_total";

struct IngestTimings {
  std::chrono::milliseconds stream_wait{12000};  // a flush's wait for its insert's result
  std::chrono::milliseconds admission{5000};     // pre-insert admission budget
  std::chrono::milliseconds insert_io{10000};    // each I/O phase of one insert
  std::chrono::milliseconds cut_age{2000};       // a cut is flushed this long after its first row
};

struct IngestHandles {
  asio::any_io_executor executor;  // where insert tasks run
  std::shared_ptr<clickhouse::ClickHouseStore> store;
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<lifecycle::LifecycleLocks> locks;
  std::shared_ptr<IngestBookkeeping> bookkeeping;
  std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock();
  IngestTimings timings;
};

struct FlushSettings {
  std::uint64_t flush_concurrency = 4;
  std::uint64_t ingest_byte_cap = 536870912;
  bool cap_unary_flushes = true;
};

struct FlushAdmission {
  IngestHandles handles;
  std::shared_ptr<nolt::async::Semaphore> flush_semaphore;
  std::shared_ptr<ByteBudget> byte_budget;
  std::uint64_t flush_concurrency;
  bool cap_unary_flushes;
  std::shared_ptr<RowStorage> row_storage = std::make_shared<RowStorage>();
};

// Reads NOLT_FLUSH_CONCURRENCY (1..=32), NOLT_INGEST_BYTE_CAP (16777216..=17179869184) and
// NOLT_CAP_UNARY_FLUSHES strictly; a refused value names its setting.
nolt::Result<FlushSettings> read_flush_settings();

// Builds the admission and starts the 1 s gauge sampler on `executor`.
std::shared_ptr<FlushAdmission> configure_flush_admission(const asio::any_io_executor& executor,
                                                          IngestHandles handles,
                                                          FlushSettings settings);

// One permit; the wait is recorded in vadr2_flush_permit_wait_duration_seconds either way.
asio::awaitable<nolt::StatusResult<nolt::async::Permit>> acquire_flush_permit(
    const FlushAdmission& admission);

}  // namespace nolt_server::ingest
