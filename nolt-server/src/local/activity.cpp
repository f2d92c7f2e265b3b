#include "nolt-server/src/local/activity.h"

#include <algorithm>
#include <limits>

namespace nolt_server::local {
namespace {

using std::chrono::milliseconds;

constexpr auto kPageGrace = std::chrono::seconds(60);
constexpr auto kReconnectGrace = std::chrono::seconds(10);
constexpr uint32_t kCounterMax = std::numeric_limits<uint32_t>::max();

// Whole milliseconds, 0 when negative.
uint64_t to_ms(MonotonicTime::duration d) {
  auto ms = std::chrono::duration_cast<milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

template <GuardKind Kind>
void TrackerGuard<Kind>::release() {
  if (!tracker_) return;
  if constexpr (Kind == GuardKind::work) {
    tracker_->end_work();
  } else {
    tracker_->frontend_disconnected();
  }
  tracker_.reset();
}

template class TrackerGuard<GuardKind::work>;
template class TrackerGuard<GuardKind::frontend>;

ActivityTracker::ActivityTracker(bool enabled, MonotonicClock clock)
    : enabled_(enabled),
      clock_(clock ? std::move(clock) : MonotonicClock(std::chrono::steady_clock::now)),
      last_keepalive_(clock_()) {}

ActivityTrackerRef new_activity_tracker(bool enabled, MonotonicClock clock) {
  return std::make_shared<ActivityTracker>(enabled, std::move(clock));
}

bool is_valid_hold_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

std::optional<WorkGuard> ActivityTracker::begin_work() {
  if (!enabled_) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    if (in_flight_work_ < kCounterMax) ++in_flight_work_;
  }
  return WorkGuard(shared_from_this());
}

void ActivityTracker::end_work() {
  std::lock_guard lock(mu_);
  if (in_flight_work_ > 0) --in_flight_work_;
}

void ActivityTracker::touch_activity() {
  if (!enabled_) return;
  MonotonicTime now = clock_();
  std::lock_guard lock(mu_);
  last_keepalive_ = now;
}

void ActivityTracker::record_committed_ingest() {
  if (!enabled_) return;
  MonotonicTime now = clock_();
  std::lock_guard lock(mu_);
  last_keepalive_ = now;
  last_committed_ingest_ = now;
}

void ActivityTracker::touch_with_hold_id(std::optional<std::string_view> hold_id) {
  if (!enabled_) return;
  MonotonicTime now = clock_();
  std::lock_guard lock(mu_);
  last_keepalive_ = now;
  if (!hold_id || !is_valid_hold_id(*hold_id)) return;
  if (std::find(hold_ids_.begin(), hold_ids_.end(), *hold_id) != hold_ids_.end()) return;
  if (hold_ids_.size() >= kMaxHoldIds) hold_ids_.pop_front();
  hold_ids_.emplace_back(*hold_id);
}

void ActivityTracker::extend_grace(MonotonicTime until) {
  if (!reconnect_grace_deadline_ || *reconnect_grace_deadline_ < until) {
    reconnect_grace_deadline_ = until;
  }
}

void ActivityTracker::dashboard_page_served() {
  if (!enabled_) return;
  MonotonicTime now = clock_();
  std::lock_guard lock(mu_);
  extend_grace(now + kPageGrace);
}

FrontendGuard ActivityTracker::frontend_connected() {
  {
    std::lock_guard lock(mu_);
    if (frontend_connections_ < kCounterMax) ++frontend_connections_;
    reconnect_grace_deadline_.reset();
  }
  return FrontendGuard(shared_from_this());
}

void ActivityTracker::frontend_disconnected() {
  MonotonicTime now = clock_();
  std::lock_guard lock(mu_);
  uint32_t before = frontend_connections_;
  if (frontend_connections_ > 0) --frontend_connections_;
  if (before <= 1) extend_grace(now + kReconnectGrace);
}

ActivitySnapshot ActivityTracker::activity_snapshot() const {
  MonotonicTime now = clock_();
  std::lock_guard lock(mu_);
  ActivitySnapshot s;
  s.keepalive_idle_ms = to_ms(now - last_keepalive_);
  if (last_committed_ingest_) s.last_committed_ingest_ago_ms = to_ms(now - *last_committed_ingest_);
  if (reconnect_grace_deadline_) s.reconnect_grace_remaining_ms = to_ms(*reconnect_grace_deadline_ - now);
  s.frontend_connections = frontend_connections_;
  s.in_flight_work = in_flight_work_;
  s.hold_ids.assign(hold_ids_.begin(), hold_ids_.end());
  return s;
}

}  // namespace nolt_server::local
