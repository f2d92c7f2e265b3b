/*
 * Keeps one expired-run worker going and reports on it. A supervisor spawns the worker loop as a
 * separate task, waits for it to end and starts another after a pause. The loop alternates backlog
 * measurements, purge passes and sleeps, calling the store work through the two functions in
 * ReaperContext. Failures end in metrics and log lines, not in returned errors, so neither a bad
 * measurement nor a failed pass stops the loop. The metrics get their start values before the
 * supervisor is spawned.
 */
#include "nolt-server/src/deletion/reaper.h"

#include "common/async/spawn.h"
#include "common/core/env.h"
#include "common/core/log.h"
#include "nolt-server/src/deletion/phase_deadline.h"

namespace nolt_server::deletion {

namespace {

constexpr const char* kWorker = "run_reaper";
constexpr std::string_view kWorkerAliveMetric = "vadr2_deletion_worker_alive";
constexpr std::string_view kPassesMetric = "vadr2_run_reaper_passes_total";
constexpr std::string_view kPassDurationMetric = "vadr2_run_reaper_pass_duration_seconds";
constexpr std::string_view kLastSuccessMetric = "vadr2_run_reaper_last_success_unixtime_seconds";

// Sends a change that carries only the resync flag and names no run, because at this point it is
// not known which runs the failed pass or lost worker had already changed.
void publish_resync(const RunReaper& reaper) {
  websocket::RunVersionChange change;
  change.resync = true;
  websocket::publish_version_change(reaper.versions, std::move(change));
}

asio::awaitable<void> run_one_pass(const ReaperContext& ctx) {
  const RunReaper& reaper = *ctx.reaper;
  const nolt::async::Clock& clock = reaper.now_clock();
  auto started = clock.now();
  // The same limit is given twice: as an absolute deadline the pass can budget its phases against,
  // and as the duration with_phase_deadline puts around the whole call. With the default of 1860 s
  // both amount to 31 minutes.
  auto deadline = started + reaper.timings.pass;
  auto report = co_await with_phase_deadline(
      clock, reaper.timings.pass, "draining the expired-run backlog", ctx.work.pass(deadline));
  auto& reg = reaper.registry();
  if (report) {
    // A halted pass still returns a report. It gets its own outcome label, leaves the last-success
    // gauge at its old value and records no failure stage here.
    std::string_view outcome = report->halted ? "halted" : "success";
    reg.counter(kPassesMetric, {{"outcome", outcome}}).increment();
    observe_seconds(reaper, kPassDurationMetric, outcome, clock.now() - started);
    if (!report->halted) {
      reg.gauge(kLastSuccessMetric).set(wall_seconds(clock));
    }
    NOLT_LOG(info, kTarget, "expired-run reaper pass complete", {"candidates", report->candidates},
             {"claimed", report->claimed}, {"cache_entries_purged", report->cache_entries_purged},
             {"finalized", report->finalized}, {"halted", report->halted});
    co_return;
  }
  reg.counter(kPassesMetric, {{"outcome", "error"}}).increment();
  record_reaper_failure(reaper, "pass");
  observe_seconds(reaper, kPassDurationMetric, "error", clock.now() - started);
  publish_resync(reaper);
  NOLT_LOG(error, kTarget, "expired-run reaper pass failed; durable claims will retry",
           {"error", report.error().to_string()});
}

}  // namespace

nolt::Result<RunReaperConfig> load_reaper_config() {
  // Tests for presence, not for the value, so even 3600, which equals the fixed cadence, is
  // refused.
  if (nolt::env::lookup("NOLT_RUN_REAPER_INTERVAL_SECONDS").state != nolt::env::VarState::unset) {
    return nolt::fail(
        "NOLT_RUN_REAPER_INTERVAL_SECONDS is not supported; the production cadence is fixed at "
        "one hour so health alerts and cleanup scheduling cannot diverge");
  }
  RunReaperConfig config;
  config.enabled = NOLT_TRY(nolt::env::env_bool("NOLT_RUN_REAPER_ENABLED", false));
  config.batch_size = NOLT_TRY(nolt::env::env_u64("NOLT_RUN_REAPER_BATCH_SIZE", 100, 1, 100));
  // The first pass also waits the full hour, unlike the 60 s of local_reaper_config. A worker
  // restarted by the supervisor goes through the initial delay again.
  config.initial_delay = config.interval = 3600s;
  return config;
}

// Each function holds its own shared_ptr to the reaper, so the pool and settings behind it live as
// long as the ReaperWork does.
ReaperWork default_reaper_work(std::shared_ptr<const RunReaper> reaper) {
  ReaperWork work;
  work.backlog = [reaper]() { return pg::count_reaper_backlog(*reaper->pool); };
  // Not a coroutine itself: it only returns the awaitable, and run_purge_pass takes the shared_ptr
  // by value, so a suspended pass does not depend on this lambda's captures.
  work.pass = [reaper](nolt::async::Clock::time_point deadline) {
    return run_purge_pass(reaper, deadline);
  };
  return work;
}

DeletionWorkerAlive::DeletionWorkerAlive(nolt::metrics::Registry& registry, std::string worker)
    : gauge_(registry.gauge(kWorkerAliveMetric, {{"worker", worker}})) {
  gauge_.set(1);
}

// Tied to the worker's coroutine frame, so the gauge drops to 0 on a return, an exception or a
// destroyed frame alike.
DeletionWorkerAlive::~DeletionWorkerAlive() {
  gauge_.set(0);
}

// On failure both gauges keep their previous values and the caller is not told, so a failed count
// never holds back the purge pass that follows it.
asio::awaitable<void> measure_reaper_backlog(const ReaperContext& ctx) {
  const RunReaper& reaper = *ctx.reaper;
  auto measured =
      co_await with_phase_deadline(reaper.now_clock(), reaper.timings.backlog,
                                   "measuring the expired-run backlog", ctx.work.backlog());
  if (measured) {
    reaper.registry()
        .gauge("vadr2_run_reaper_backlog_runs")
        .set(static_cast<double>(measured->count));
    reaper.registry()
        .gauge("vadr2_run_reaper_oldest_ready_age_seconds")
        .set(measured->oldest_age_seconds);
    co_return;
  }
  record_reaper_failure(reaper, "backlog");
  NOLT_LOG(warn, kTarget, "failed to measure expired-run backlog",
           {"error", measured.error().to_string()});
}

// Takes the context by value: the coroutine frame then owns it, and the references taken below
// stay valid across suspensions.
asio::awaitable<void> run_reaper_loop(std::shared_ptr<const ReaperContext> context) {
  const RunReaper& reaper = *context->reaper;
  const nolt::async::Clock& clock = reaper.now_clock();
  DeletionWorkerAlive alive(reaper.registry(), kWorker);
  // Fills the backlog gauges at once; without it they would stay unset until the initial delay, an
  // hour in hosted mode, had passed.
  co_await measure_reaper_backlog(*context);
  co_await clock.sleep_for(reaper.config.initial_delay);
  for (;;) {
    co_await measure_reaper_backlog(*context);
    // When disabled, the loop still measures once per interval, so the backlog stays visible
    // although nothing is purged.
    if (reaper.config.enabled) {
      // Lives to the end of this block, so the pass and the measurement after it count as work
      // while the long sleep does not. It stays empty when there is no tracker.
      std::optional<local::WorkGuard> work;
      if (reaper.tracker) work = reaper.tracker->begin_work();
      co_await run_one_pass(*context);
      co_await measure_reaper_backlog(*context);
    }
    // Counted from the end of the cycle: after a cycle of 10 minutes, an hourly interval starts
    // the next one 70 minutes after the last one began.
    co_await clock.sleep_for(reaper.config.interval);
  }
}

asio::awaitable<void> supervise_deletion_worker(std::shared_ptr<const ReaperContext> context) {
  const RunReaper& reaper = *context->reaper;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Running the loop as its own task turns an exception or cancellation into a value from
    // join(); awaiting the loop directly would let an exception end the supervisor too.
    auto ended = co_await nolt::async::spawn(executor, run_reaper_loop(context)).join();
    // The loop has no normal way out, so a plain return is reported as a restart reason as well.
    // Any loss other than a cancellation is labelled as a panic.
    std::string_view reason = ended ? "exit"
                              : ended.error().cause == nolt::async::TaskLost::cancelled
                                  ? "cancelled"
                                  : "panic";
    reaper.registry()
        .counter("vadr2_deletion_worker_restarts_total", {{"worker", kWorker}, {"reason", reason}})
        .increment();
    record_reaper_failure(reaper, "worker");
    publish_resync(reaper);
    if (ended) {
      NOLT_LOG(error, kTarget, "deletion worker exited unexpectedly; restarting",
               {"worker", kWorker});
    } else {
      NOLT_LOG(error, kTarget, "deletion worker failed; restarting", {"worker", kWorker},
               {"error", ended.error().message()});
    }
    // Keeps a worker that fails immediately from restarting in a tight loop: at the default 5 s
    // there are at most about 12 restarts a minute.
    co_await reaper.now_clock().sleep_for(reaper.timings.restart_pause);
  }
}

void start_run_reaper(const asio::any_io_executor& executor,
                      std::shared_ptr<const ReaperContext> context) {
  const RunReaper& reaper = *context->reaper;
  auto& reg = reaper.registry();
  // Stays 0 until the loop constructs its DeletionWorkerAlive guard, so a worker that never gets
  // going shows as not alive.
  reg.gauge(kWorkerAliveMetric, {{"worker", kWorker}}).set(0);
  reg.gauge("vadr2_run_reaper_enabled").set(reaper.config.enabled ? 1 : 0);
  reg.gauge(kLastSuccessMetric).set(0);
  reg.gauge(kReaperLastFailureMetric).set(0);
  // Adding zero creates the series for each stage without counting a failure, so the first real
  // failure shows as a step from 0 to 1.
  for (auto stage : kFailureStages) {
    reg.counter(kReaperFailuresMetric, {{"stage", stage}}).increment(0);
  }
  NOLT_LOG(info, kTarget, "expired-run reaper configured", {"enabled", reaper.config.enabled},
           {"interval_seconds",
            std::chrono::duration_cast<std::chrono::seconds>(reaper.config.interval).count()},
           {"batch_size", reaper.config.batch_size});
  if (!reaper.config.enabled) {
    NOLT_LOG(warn, kTarget, "expired-run reaper is observe-only; physical deletion is disabled");
  }
  (void)nolt::async::spawn(executor, supervise_deletion_worker(std::move(context)));
}

// The context and the default work share one RunReaper, so the loop and the pass see the same
// configuration, clock and handles.
void start_run_reaper(const asio::any_io_executor& executor, RunReaper reaper) {
  auto shared = std::make_shared<const RunReaper>(std::move(reaper));
  auto work = default_reaper_work(shared);
  start_run_reaper(executor,
                   std::make_shared<const ReaperContext>(ReaperContext{shared, std::move(work)}));
}

}  // namespace nolt_server::deletion
