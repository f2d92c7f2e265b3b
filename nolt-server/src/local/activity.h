// The activity tracker: the one record from which the local supervisor learns how busy the
// server is (GetActivity). Handlers report work that starts and ends, committed ingest,
// successful mutating calls, served dashboard pages and dashboard websocket connections. It only
// records; nothing fails.
//
// One tracker per process, shared by reference counting: enabled in local mode, disabled in
// hosted mode, where begin_work, the keepalive touches and dashboard_page_served do nothing.
// Every operation takes the tracker's one mutex for a few instructions; the guards may be dropped
// on any thread. Counters saturate at 0 and 4294967295.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt_server::local {

using MonotonicTime = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicTime()>;

inline constexpr size_t kMaxHoldIds = 256;

struct ActivitySnapshot {
  uint64_t keepalive_idle_ms = 0;
  std::optional<uint64_t> last_committed_ingest_ago_ms;
  std::vector<std::string> hold_ids;  // oldest first
  uint64_t reconnect_grace_remaining_ms = 0;
  uint32_t frontend_connections = 0;
  uint32_t in_flight_work = 0;
};

class ActivityTracker;
using ActivityTrackerRef = std::shared_ptr<ActivityTracker>;

enum class GuardKind { work, frontend };

// Ends what it counts when dropped: one unit of in-flight work (WorkGuard) or one frontend
// connection (FrontendGuard). A moved-from guard ends nothing.
template <GuardKind Kind>
class TrackerGuard {
 public:
  explicit TrackerGuard(ActivityTrackerRef tracker) : tracker_(std::move(tracker)) {}
  TrackerGuard(TrackerGuard&&) noexcept = default;
  TrackerGuard& operator=(TrackerGuard&& other) noexcept {
    if (this != &other) {
      release();
      tracker_ = std::move(other.tracker_);
    }
    return *this;
  }
  TrackerGuard(const TrackerGuard&) = delete;
  ~TrackerGuard() { release(); }

 private:
  void release();
  ActivityTrackerRef tracker_;
};

using WorkGuard = TrackerGuard<GuardKind::work>;
using FrontendGuard = TrackerGuard<GuardKind::frontend>;

class ActivityTracker : public std::enable_shared_from_this<ActivityTracker> {
 public:
  // Use new_activity_tracker.
  ActivityTracker(bool enabled, MonotonicClock clock);
  ActivityTracker(const ActivityTracker&) = delete;

  bool enabled() const { return enabled_; }

  // No guard when disabled.
  std::optional<WorkGuard> begin_work();
  void touch_activity();
  void record_committed_ingest();
  // Touches the keepalive; a valid hold id (1 to 64 of "-", digits, ASCII letters) is also
  // recorded once, the oldest of 256 making room.
  void touch_with_hold_id(std::optional<std::string_view> hold_id);
  void dashboard_page_served();
  // Not gated by enabled.
  FrontendGuard frontend_connected();
  ActivitySnapshot activity_snapshot() const;

 private:
  template <GuardKind>
  friend class TrackerGuard;
  void end_work();
  void frontend_disconnected();
  void extend_grace(MonotonicTime until);  // holds mu_

  const bool enabled_;
  const MonotonicClock clock_;
  mutable std::mutex mu_;
  std::deque<std::string> hold_ids_;
  MonotonicTime last_keepalive_;
  std::optional<MonotonicTime> last_committed_ingest_;
  std::optional<MonotonicTime> reconnect_grace_deadline_;
  uint32_t frontend_connections_ = 0;
  uint32_t in_flight_work_ = 0;
};

// `clock` defaults to the steady clock.
ActivityTrackerRef new_activity_tracker(bool enabled, MonotonicClock clock = {});

bool is_valid_hold_id(std::string_view id);

}  // namespace nolt_server::local
