// The process's one record of pending post-ingest bookkeeping, and its drain task, which is also
// the server's orderly way out.
//
// Inserts record a summary of every committed batch here (record_committed_batch) and answer
// their writers; the drain task writes what is pending to PostgreSQL every 2 s behind their
// backs (flush_ingest_bookkeeping, ingest/bookkeeping_flush.h). The pending record is one mutex,
// held only for in-memory work; the activity tracker's lock is taken before it, never inside.
//
// The draining flag goes from false to true once (SIGTERM or ShutdownLocal) and is never
// cleared; while it is set, new ingest work is refused. Only the stop that changed the flag
// wakes the drain task; the wake-up is kept when the task is not waiting yet, so no stop is
// missed. The drain task then writes what is pending for at most 5 s, logs "shutdown: ingest
// bookkeeping drain finished, exiting" and ends the process: status 0 when everything was
// written, 1 (with a warning naming the runs lost) when run versions were left behind.
// Listeners are not drained.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/clock.h"
#include "common/async/notify.h"
#include "common/core/error.h"
#include "nolt-server/src/caches/series_cache.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "nolt-server/src/local/activity.h"
#include "nolt-server/src/run_key.h"
#include "nolt-server/src/websocket/ws_push.h"

namespace nolt_server::pg {
class Pool;
}

namespace nolt_server::ingest {

// Ranks: a higher one wins where two types of one identity meet.
enum class MetricType : std::uint8_t { cdn = 1, numeric = 2, text_stream = 3 };
std::string_view metric_type_name(MetricType type);  // "CDN", "NUMERIC", "TEXT_STREAM"

struct MetricIdentity {
  std::string project_id;
  std::string run_id;
  std::string metric_name;
  friend bool operator==(const MetricIdentity&, const MetricIdentity&) = default;
};
struct MetricIdentityHash {
  std::size_t operator()(const MetricIdentity& m) const;
};

struct RunTouch {
  std::optional<std::int64_t> main_ms;
  std::optional<std::int64_t> sys_ms;
  std::int64_t ingested_ms = 0;
  std::uint64_t batches = 0;  // tells a merge during a write apart
};

inline constexpr std::size_t kPendingMetricsCap = 100000;
inline constexpr std::size_t kRegisteredWipeAbove = 1000000;

struct PendingBookkeeping {
  std::map<RunKey, RunTouch> touches;
  std::unordered_map<MetricIdentity, MetricType, MetricIdentityHash> metrics;
  std::map<std::string, std::int64_t> run_versions;
  std::map<std::string, std::int64_t> project_versions;
  std::unordered_map<MetricIdentity, std::uint8_t, MetricIdentityHash> registered;
  std::set<std::string> metrics_changed_runs;
  std::set<std::string> registering_runs;

  // registered and registering_runs do not count.
  bool empty() const {
    return touches.empty() && metrics.empty() && metrics_changed_runs.empty() &&
           run_versions.empty() && project_versions.empty();
  }
};

// The summary of one committed batch; its strings are borrowed from the rows.
struct BatchSummary {
  struct Touch {
    std::string_view project_id;
    std::string_view run_id;
    std::optional<std::int64_t> main_ms;
    std::optional<std::int64_t> sys_ms;
  };
  struct Metric {
    std::string_view project_id;
    std::string_view run_id;
    std::string_view metric_name;
    MetricType type;
  };
  std::vector<Touch> touches;    // one per run
  std::vector<Metric> metrics;   // one per identity
};

BatchSummary summarize_batch(std::span<const clickhouse::MetricRow> rows);

class IngestBookkeeping {
 public:
  explicit IngestBookkeeping(std::shared_ptr<caches::SeriesCache> series_cache = {},
                             local::ActivityTrackerRef tracker = {})
      : series_cache_(std::move(series_cache)), tracker_(std::move(tracker)) {}
  IngestBookkeeping(const IngestBookkeeping&) = delete;
  IngestBookkeeping& operator=(const IngestBookkeeping&) = delete;

  bool draining() const { return draining_.load(); }
  // Sets the flag; only the call that changed it wakes the drain task, and returns true.
  bool begin_drain();
  // The two halves of begin_drain, for a stop that must answer before the process ends.
  bool set_draining() { return !draining_.exchange(true); }
  void wake();
  // Whether a wake-up came since the last call.
  bool take_wake() { return woken_.exchange(false); }
  // Waits for a wake-up and takes it.
  boost::asio::awaitable<void> wait_wake();

  // Runs `f(PendingBookkeeping&)` under the pending mutex; `f` must not wait.
  template <typename F>
  decltype(auto) with_pending(F&& f) {
    std::lock_guard lock(mutex_);
    return f(pending_);
  }
  bool empty() {
    return with_pending([](const PendingBookkeeping& p) { return p.empty(); });
  }

  caches::SeriesCache* series_cache() const { return series_cache_.get(); }
  const local::ActivityTrackerRef& tracker() const { return tracker_; }
  // Completes when a wake-up or a SIGTERM may have come (spurious completions are allowed).
  boost::asio::awaitable<void> wait_event() { return events_.wait(); }
  void signal_sigterm();
  bool take_sigterm() { return sigterm_.exchange(false); }

 private:
  std::shared_ptr<caches::SeriesCache> series_cache_;
  local::ActivityTrackerRef tracker_;
  std::mutex mutex_;
  PendingBookkeeping pending_;
  std::atomic<bool> draining_{false};
  std::atomic<bool> woken_{false};
  std::atomic<bool> sigterm_{false};
  nolt::async::Notify events_;
};

// Stamps the tracker's committed ingest, then merges the summary into the pending record.
void record_committed_batch(IngestBookkeeping& bookkeeping, const BatchSummary& summary,
                            std::int64_t ingested_ms);

// The pending ingested_ms of the given runs of one project that still have a touch.
std::map<std::string, std::int64_t> runs_with_pending_bookkeeping(
    IngestBookkeeping& bookkeeping, std::string_view project_id,
    std::span<const std::string> run_ids);

// How the drain task ends the process; tests record the status instead.
using ProcessExit = std::function<void(int status)>;
// Flushes standard output and ends the process at once, running no further clean-up.
void exit_now(int status);

struct DrainSettings {
  std::shared_ptr<pg::Pool> pool;  // a flush with nothing pending never touches it
  websocket::VersionSender versions = websocket::new_ws_push_channel();
  std::shared_ptr<caches::SeriesCache> series_cache;
  local::ActivityTrackerRef tracker;
  ProcessExit exit = exit_now;
  std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock();
  std::chrono::milliseconds tick{2000};
  std::chrono::milliseconds running_flush_limit{10000};
  std::chrono::milliseconds drain_budget{5000};
  std::chrono::milliseconds drain_flush_limit{3000};
  std::chrono::milliseconds drain_pause{200};
};

// Builds the empty record, installs the SIGTERM handler (failing with "install SIGTERM
// handler") and spawns the drain task on `executor`. The task never returns on its own.
nolt::Result<std::shared_ptr<IngestBookkeeping>> start_ingest_bookkeeping(
    const boost::asio::any_io_executor& executor, DrainSettings settings);

}  // namespace nolt_server::ingest
