#include "nolt-server/src/query/chart_admission.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "common/async/deadline.h"
#include "common/core/env.h"
#include "common/core/log.h"

namespace nolt_server::query {

using nolt::Status;
using nolt::StatusCode;

namespace {

constexpr std::string_view kChartAdmissionTarget = "nolt_server::query";
constexpr std::uint64_t kMaxLimit = 4294967295;
constexpr std::string_view kRejectionsMetric = "vadr2_chart_admission_rejections_total";

// Takes the waiter back off the gauge however the wait ends, abandonment included.
class WaiterCount {
 public:
  explicit WaiterCount(nolt::metrics::Gauge g) : gauge_(std::move(g)) { gauge_.increment(); }
  ~WaiterCount() { end(); }
  WaiterCount(const WaiterCount&) = delete;
  WaiterCount& operator=(const WaiterCount&) = delete;
  void end() {
    if (std::exchange(counted_, false)) gauge_.decrement();
  }

 private:
  nolt::metrics::Gauge gauge_;
  bool counted_ = true;
};

}  // namespace

ChartAdmissionMetrics::ChartAdmissionMetrics(nolt::metrics::Registry& r)
    : limit(r.gauge("vadr2_chart_inflight_series_limit")),
      waiters(r.gauge("vadr2_chart_admission_waiters")),
      inflight_series(r.gauge("vadr2_chart_inflight_series")),
      wait(r.histogram("vadr2_chart_admission_wait_duration_seconds")),
      too_wide(r.counter(kRejectionsMetric, {{"reason", "request_too_wide"}})),
      deadline(r.counter(kRejectionsMetric, {{"reason", "deadline"}})) {}

ChartAdmission::ChartAdmission(std::uint64_t limit, std::shared_ptr<const nolt::async::Clock> clock,
                               nolt::async::Clock::duration deadline,
                               nolt::metrics::Registry& metrics)
    : limit_(std::clamp<std::uint64_t>(limit, 1, kMaxLimit)),
      clock_(std::move(clock)),
      deadline_(deadline),
      metrics_(metrics),
      semaphore_(nolt::async::Semaphore::create(limit_)) {
  metrics_.limit.set(static_cast<double>(limit_));
}

nolt::Result<std::shared_ptr<ChartAdmission>> configure_chart_admission() {
  auto limit = nolt::env::env_u64("NOLT_CHART_INFLIGHT_SERIES", 32, 1, kMaxLimit);
  if (!limit) {
    return std::unexpected(
        std::move(limit).error().context("invalid nolt chart-admission environment"));
  }
  NOLT_LOG(info, kChartAdmissionTarget, "chart read admission configured", {"chart_limit", *limit});
  return std::make_shared<ChartAdmission>(*limit);
}

ChartReadPermits::ChartReadPermits(nolt::async::Permit held, std::uint64_t floor,
                                   std::uint32_t series, nolt::metrics::Gauge inflight)
    : held_(std::move(held)), floor_(floor), series_(series), inflight_(std::move(inflight)) {
  inflight_.increment(series_);
}

ChartReadPermits::~ChartReadPermits() {
  inflight_.decrement(series_);
}

std::optional<nolt::async::Permit> ChartReadPermits::lend_refresh_permit() {
  std::lock_guard lock(mutex_);
  if (held_.count() <= floor_) return std::nullopt;
  return held_.take_one();
}

std::size_t ChartReadPermits::held() const {
  std::lock_guard lock(mutex_);
  return held_.count();
}

std::uint64_t chart_series_cost(const nolt::ChartRequest& request) {
  std::uint64_t n = static_cast<std::uint64_t>(request.y_series_size());
  if (request.has_x_series() && !request.use_timestamp_axis()) {
    std::unordered_set<std::string_view> runs;
    for (const auto& ref : request.y_series()) runs.insert(ref.run_id());
    n += runs.size();
  }
  return std::max<std::uint64_t>(n, 1);
}

boost::asio::awaitable<nolt::StatusResult<std::unique_ptr<ChartReadPermits>>> admit_chart(
    ChartAdmission& admission, std::uint64_t cost) {
  auto& m = admission.metrics();
  const std::uint64_t series = std::max<std::uint64_t>(cost, 1);
  if (series > kMaxChartReads) {
    m.too_wide.increment();
    co_return std::unexpected(Status::format(
        StatusCode::invalid_argument, "chart requires {} raw-series reads; maximum per chart is {}",
        series, kMaxChartReads));
  }
  const std::uint64_t permits = std::min(admission.limit(), series);
  WaiterCount waiting(m.waiters);
  const auto started = admission.clock().now();
  auto grant = co_await admission.semaphore().acquire(permits);
  waiting.end();
  if (!grant) {
    co_return std::unexpected(Status(StatusCode::unavailable, "chart scheduler shutting down"));
  }
  m.wait.record(admission.clock().now() - started);
  const std::uint64_t floor = permits < series ? std::min(admission.limit(), kChartLendFloor) : 0;
  co_return std::make_unique<ChartReadPermits>(
      std::move(*grant), floor, static_cast<std::uint32_t>(series), m.inflight_series);
}

boost::asio::awaitable<nolt::StatusResult<nolt::ChartResponse>> with_chart_deadline(
    ChartAdmission& admission,
    boost::asio::awaitable<nolt::StatusResult<nolt::ChartResponse>> chart) {
  auto answer = co_await nolt::async::with_deadline(admission.clock(), admission.deadline(),
                                                    std::move(chart));
  if (answer) co_return std::move(*answer);
  admission.metrics().deadline.increment();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(admission.deadline());
  co_return std::unexpected(Status::format(
      StatusCode::deadline_exceeded, "chart query exceeded its {}ms server deadline", ms.count()));
}

}  // namespace nolt_server::query
