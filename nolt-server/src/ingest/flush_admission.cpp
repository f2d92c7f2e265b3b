/*
 * Turns three environment settings into the shared limits on flushing, and hands out the permits
 * that enforce one of them. At start-up the settings are read first, then passed to the configure
 * step, which creates the semaphore and the byte budget, exports the metric series and starts a
 * sampler coroutine. Flushes later wait on that same semaphore for a permit, while the sampler
 * reads both objects once a second.
 */
#include "nolt-server/src/ingest/flush_admission.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/core/env.h"
#include "common/core/log.h"
#include "common/core/metrics.h"

namespace nolt_server::ingest {

namespace {

constexpr std::string_view kFlushAdmissionTarget = "nolt_server::ingest";

// The shared pointers are taken by value so that the coroutine frame keeps the objects alive: the
// loop has no exit and is spawned detached, with nobody holding its arguments. The gauges are
// samples, so a peak shorter than the one-second pause can go unseen.
asio::awaitable<void> sample_flush_gauges(std::shared_ptr<nolt::async::Semaphore> semaphore,
                                          std::shared_ptr<ByteBudget> budget,
                                          std::shared_ptr<const nolt::async::Clock> clock) {
  auto& reg = nolt::metrics::registry();
  auto permits = reg.gauge("vadr2_flush_permits_available");
  auto buffered = reg.gauge("vadr2_ingest_buffered_bytes");
  for (;;) {
    permits.set(static_cast<double>(semaphore->available()));
    buffered.set(static_cast<double>(budget->buffered()));
    co_await clock->sleep_for(std::chrono::seconds(1));
  }
}

// Series that export zero before their first use.
void register_ingest_metrics() {
  auto& reg = nolt::metrics::registry();
  // These labels must match the ones the insert path counts: "success" directly, the other three
  // from classify_insert_error. A label added only there would have no series until its first
  // increment.
  for (std::string_view outcome : {"success", "network", "timeout", "error"}) {
    reg.counter(kInsertAttemptsMetric, {{"outcome", outcome}});
  }
  for (std::string_view kind : {"data", "ack_only"}) {
    reg.counter(kFlushCutsMetric, {{"kind", kind}});
  }
  reg.counter(kInsertResponseTimeoutsMetric);
  reg.counter(kIngestPointsMetric);
  reg.gauge(kInsertTasksActiveMetric);
}

// Passes a good value through unchanged; on failure it adds the refusal text to the error, which
// NOLT_TRY then returns from the caller, so the first bad setting ends the reading.
template <typename T>
nolt::Result<T> setting(nolt::Result<T> value, std::string_view refusal) {
  if (!value) return std::unexpected(std::move(value).error().context(std::string(refusal)));
  return value;
}

}  // namespace

nolt::Result<FlushSettings> read_flush_settings() {
  FlushSettings s;
  s.flush_concurrency =
      NOLT_TRY(setting(nolt::env::env_u64("NOLT_FLUSH_CONCURRENCY", 4, 1, 32),
                       "invalid nolt flush-concurrency environment"));
  // The default is 512 MiB, within bounds of 16 MiB and 16 GiB; the upper bound does not fit in 32
  // bits.
  s.ingest_byte_cap = NOLT_TRY(
      setting(nolt::env::env_u64("NOLT_INGEST_BYTE_CAP", 536870912, 16777216, 17179869184ULL),
              "invalid nolt ingest-byte-cap environment"));
  s.cap_unary_flushes = NOLT_TRY(setting(nolt::env::env_bool("NOLT_CAP_UNARY_FLUSHES", true),
                                         "invalid nolt unary-flush environment"));
  return s;
}

std::shared_ptr<FlushAdmission> configure_flush_admission(const asio::any_io_executor& executor,
                                                          IngestHandles handles,
                                                          FlushSettings settings) {
  NOLT_LOG(info, kFlushAdmissionTarget, "ingest flush admission configured",
           {"flush_concurrency", settings.flush_concurrency},
           {"ingest_byte_cap", settings.ingest_byte_cap},
           {"cap_unary_flushes", settings.cap_unary_flushes});
  auto admission = std::make_shared<FlushAdmission>(
      FlushAdmission{.handles = std::move(handles),
                     .flush_semaphore = nolt::async::Semaphore::create(settings.flush_concurrency),
                     .byte_budget = std::make_shared<ByteBudget>(settings.ingest_byte_cap),
                     .flush_concurrency = settings.flush_concurrency,
                     .cap_unary_flushes = settings.cap_unary_flushes});
  register_ingest_metrics();
  nolt::metrics::registry().gauge("vadr2_ingest_byte_cap").set(
      static_cast<double>(settings.ingest_byte_cap));
  // The clock comes from the admission because `handles` was moved into it above.
  asio::co_spawn(executor,
                 sample_flush_gauges(admission->flush_semaphore, admission->byte_budget,
                                     admission->handles.clock),
                 asio::detached);
  return admission;
}

asio::awaitable<nolt::StatusResult<nolt::async::Permit>> acquire_flush_permit(
    const FlushAdmission& admission) {
  const nolt::async::Clock& clock = *admission.handles.clock;
  auto started = clock.now();
  auto permit = co_await admission.flush_semaphore->acquire(1);
  // Recorded before the result is tested, so that failed waits are measured too.
  nolt::metrics::registry()
      .histogram("vadr2_flush_permit_wait_duration_seconds")
      .record(std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - started));
  if (!permit) {
    co_return std::unexpected(
        nolt::Status(nolt::StatusCode::unavailable, "ingest flush scheduler shutting down"));
  }
  co_return std::move(*permit);
}

}  // namespace nolt_server::ingest
