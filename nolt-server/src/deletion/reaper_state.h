// What the expired-run reaper's worker, purge pass and project batch purge share: the
// configuration, the shared handles, the phase limits (the system's values; tests shorten them),
// the failure stages with record_reaper_failure, and record_purge_attempts, which pushes runs
// into the retry queue of the candidate statement. A RunReaper is built once at start and never
// changed; log target "nolt_server::deletion".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/async/clock.h"
#include "common/core/error.h"
#include "common/core/metrics.h"
#include "nolt-server/src/clickhouse/store.h"
#include "nolt-server/src/lifecycle/lifecycle.h"
#include "nolt-server/src/local/activity.h"
#include "nolt-server/src/pg/pool.h"
#include "nolt-server/src/run_key.h"
#include "nolt-server/src/websocket/ws_push.h"

namespace nolt_server::deletion {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Duration = nolt::async::Clock::duration;

inline constexpr std::string_view kTarget = "nolt_server::deletion";
inline constexpr std::int64_t kRetentionMs = 604800000;
inline constexpr std::int64_t kTerminalVersionCap = 9223372036854775806;

struct RunReaperConfig {
  Duration initial_delay = 3600s;
  Duration interval = 3600s;
  std::uint64_t batch_size = 100;  // 1..=100
  bool enabled = false;            // false: observe-only
};

// Local mode: the first pass a minute after start, then hourly, always enabled.
RunReaperConfig local_reaper_config();

struct ReaperTimings {
  Duration pass = 1860s;
  Duration backlog = 30s;
  Duration pass_clock = 30s;
  Duration candidates = 30s;
  Duration gate_budget = 120s;
  Duration run_gate_max = 60s;
  Duration claim = 30s;
  Duration record_attempts = 30s;
  Duration submission_gate = 60s;
  Duration barrier = 60s;
  Duration finalize_reserve = 60s;
  Duration ch_phase_max = 1500s;
  Duration finalize = 30s;
  Duration restart_pause = 5s;
};

struct RunReaper {
  RunReaperConfig config;
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<clickhouse::ClickHouseStore> store;
  std::shared_ptr<lifecycle::LifecycleLocks> locks;
  websocket::VersionSender versions;
  local::ActivityTrackerRef tracker;
  std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock();
  ReaperTimings timings;
  nolt::metrics::Registry* metrics = &nolt::metrics::registry();

  const nolt::async::Clock& now_clock() const { return *clock; }
  nolt::metrics::Registry& registry() const { return *metrics; }
};

// The failure series that the worker registers at zero and record_reaper_failure updates.
inline constexpr std::string_view kReaperFailuresMetric = "vadr2_run_reaper_failures_total";
inline constexpr std::string_view kReaperLastFailureMetric =
    "vadr2_run_reaper_last_failure_unixtime_seconds";

// The label values of vadr2_run_reaper_failures_total, in registration order.
inline constexpr std::array<std::string_view, 9> kFailureStages = {
    "worker",          "run_gate_budget", "run_gate",    "pass",    "backlog",
    "submission_gate", "ch_barrier",      "ch_mutation", "finalize"};

// Wall-clock seconds since the Unix epoch on the reaper's clock; 0 before the epoch.
double wall_seconds(const nolt::async::Clock& clock);

// Counts a failure of `stage` and stamps the last-failure gauge.
void record_reaper_failure(const RunReaper& reaper, std::string_view stage);

// Seconds of `elapsed` into the histogram with label outcome.
void observe_seconds(const RunReaper& reaper, std::string_view name, std::string_view outcome,
                     Duration elapsed);

// Pushes purge_attempt_at of the runs that are purging or whose retention had passed by
// `retry_ms` to the later of the database clock and `retry_ms`; an empty list issues nothing.
asio::awaitable<nolt::Result<void>> record_purge_attempts(pg::Pool& pool, std::vector<RunKey> keys,
                                                          std::int64_t retry_ms);

// The keys as the first two parameters of a statement over
// UNNEST($1::TEXT[], $2::TEXT[]) AS wanted(project_id, run_id): $1 the project ids, $2 the run
// ids; the statement's other parameters are added after them.
pg::Params key_arrays(std::span<const RunKey> keys);

}  // namespace nolt_server::deletion
