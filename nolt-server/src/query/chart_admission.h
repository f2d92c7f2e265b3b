// Chart read admission: one FIFO semaphore per process whose permits stand for raw-series reads
// in flight (NOLT_CHART_INFLIGHT_SERIES, default 32). A chart counts its reads, is refused above
// 128, then waits once for min(limit, reads) permits; a chart wider than the limit therefore
// waits for the whole limit and runs alone. While it holds its permits it may lend single ones to
// detached series refreshes, keeping min(limit, 16) for itself when its permits were capped. The
// limit bounds reads in flight: lent permits return when their refresh ends.
//
// The chart deadline (45 s) is a constructor parameter, measured on the admission's clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/async/clock.h"
#include "common/async/semaphore.h"
#include "common/core/error.h"
#include "common/core/metrics.h"
#include "common/core/status.h"
#include "nolt-server/src/caches/series_lookup.h"
#include "proto/nolt.pb.h"

namespace nolt_server::query {

inline constexpr std::uint64_t kMaxChartReads = 128;
inline constexpr std::uint64_t kChartLendFloor = 16;
inline constexpr std::chrono::milliseconds kChartDeadline{45000};

struct ChartAdmissionMetrics {
  explicit ChartAdmissionMetrics(nolt::metrics::Registry& r);
  nolt::metrics::Gauge limit, waiters, inflight_series;
  nolt::metrics::Histogram wait;
  nolt::metrics::Counter too_wide, deadline;
};

class ChartAdmission {
 public:
  ChartAdmission(std::uint64_t limit,
                 std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock(),
                 nolt::async::Clock::duration deadline = kChartDeadline,
                 nolt::metrics::Registry& metrics = nolt::metrics::registry());
  ChartAdmission(const ChartAdmission&) = delete;
  ChartAdmission& operator=(const ChartAdmission&) = delete;

  std::uint64_t limit() const { return limit_; }
  nolt::async::Semaphore& semaphore() const { return *semaphore_; }
  const nolt::async::Clock& clock() const { return *clock_; }
  nolt::async::Clock::duration deadline() const { return deadline_; }
  ChartAdmissionMetrics& metrics() { return metrics_; }
  // True for the first chart that reaches execution, then every 67th.
  bool next_chart_audited() { return chart_counter_.fetch_add(1) % 67 == 0; }

 private:
  std::uint64_t limit_;
  std::shared_ptr<const nolt::async::Clock> clock_;
  nolt::async::Clock::duration deadline_;
  ChartAdmissionMetrics metrics_;
  std::shared_ptr<nolt::async::Semaphore> semaphore_;
  std::atomic<std::uint64_t> chart_counter_{0};
};

// Reads NOLT_CHART_INFLIGHT_SERIES (1..4294967295); a bad value is "invalid nolt chart-admission
// environment" with the reader's error.
nolt::Result<std::shared_ptr<ChartAdmission>> configure_chart_admission();

// The permits of one admitted chart. Dropping it takes `series` off the in-flight gauge and
// returns the permits it still holds.
class ChartReadPermits final : public caches::RefreshPermitLender {
 public:
  ChartReadPermits(nolt::async::Permit held, std::uint64_t floor, std::uint32_t series,
                   nolt::metrics::Gauge inflight);
  ~ChartReadPermits() override;
  ChartReadPermits(const ChartReadPermits&) = delete;
  ChartReadPermits& operator=(const ChartReadPermits&) = delete;

  std::optional<nolt::async::Permit> lend_refresh_permit() override;

  std::size_t held() const;
  std::uint64_t floor() const { return floor_; }
  std::uint32_t series() const { return series_; }

 private:
  mutable std::mutex mutex_;
  nolt::async::Permit held_;
  const std::uint64_t floor_;
  const std::uint32_t series_;
  nolt::metrics::Gauge inflight_;
};

// The raw-series reads of a request: its y series, plus one per distinct run_id (whatever the
// project) when an x series is used off the timestamp axis; never less than 1.
std::uint64_t chart_series_cost(const nolt::ChartRequest& request);

// Refuses a chart above 128 reads (INVALID_ARGUMENT), then waits in arrival order for its
// permits (UNAVAILABLE once the semaphore is closed). Abandoning the wait takes nothing.
boost::asio::awaitable<nolt::StatusResult<std::unique_ptr<ChartReadPermits>>> admit_chart(
    ChartAdmission& admission, std::uint64_t cost);

// Runs `chart` under the admission's deadline; past it the chart is abandoned (releasing all it
// holds) and the answer is DEADLINE_EXCEEDED.
boost::asio::awaitable<nolt::StatusResult<nolt::ChartResponse>> with_chart_deadline(
    ChartAdmission& admission,
    boost::asio::awaitable<nolt::StatusResult<nolt::ChartResponse>> chart);

}  // namespace nolt_server::query
