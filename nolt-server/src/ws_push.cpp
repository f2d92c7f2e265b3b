#include "nolt-server/src/ws_push.h"

#include <algorithm>

namespace nolt_server {

void merge_version_maps(VersionMap& pending,
                        const std::vector<std::pair<std::string, std::uint64_t>>& versions) {
  for (const auto& [key, version] : versions) {
    auto& stored = pending[key];
    stored = std::max(stored, version);
  }
}

void PushState::on_item(const RunVersionChange& item) {
  if (quiet_) {
    resync_ = true;
    return;
  }
  merge_version_maps(run_versions_, item.run_versions);
  merge_version_maps(project_versions_, item.project_versions);
  if (item.global_version) global_version_ = std::max(global_version_, *item.global_version);
  changed_runs_.insert(item.metrics_changed_runs.begin(), item.metrics_changed_runs.end());
  resync_ = resync_ || item.resync;
}

void PushState::set_quiet(bool quiet) {
  quiet_ = quiet;
  if (quiet) {
    clear();
    resync_ = true;
  }
}

bool PushState::pending() const {
  return !run_versions_.empty() || !project_versions_.empty() || global_version_ != 0 ||
         !changed_runs_.empty() || resync_;
}

nolt::RunVersionsEvent PushState::take_event() {
  nolt::RunVersionsEvent event;
  event.mutable_run_versions()->insert(run_versions_.begin(), run_versions_.end());
  event.mutable_project_versions()->insert(project_versions_.begin(), project_versions_.end());
  event.set_global_version(global_version_);
  for (const auto& run : changed_runs_) event.add_metrics_changed_runs(run);
  event.set_resync(resync_);
  clear();
  return event;
}

void PushState::clear() {
  run_versions_.clear();
  project_versions_.clear();
  global_version_ = 0;
  changed_runs_.clear();
  resync_ = false;
}

}  // namespace nolt_server

namespace nolt_server {

VersionBroadcast::Subscription::~Subscription() {
  std::lock_guard lock(channel_->mu_);
  std::erase(channel_->subscribers_, this);
}

std::optional<std::variant<PushItem, PushLagged>> VersionBroadcast::Subscription::try_recv() {
  std::lock_guard lock(channel_->mu_);
  std::uint64_t oldest = channel_->next_seq_ - channel_->items_.size();
  if (next_ < oldest) {
    next_ = oldest;
    return PushLagged{};
  }
  if (next_ == channel_->next_seq_) return std::nullopt;
  return channel_->items_[next_++ - oldest];
}

void VersionBroadcast::publish(RunVersionChange item) {
  auto shared = std::make_shared<const RunVersionChange>(std::move(item));
  std::lock_guard lock(mu_);
  if (subscribers_.empty()) return;
  items_.push_back(std::move(shared));
  ++next_seq_;
  if (items_.size() > capacity_) items_.pop_front();
  for (Subscription* s : subscribers_) s->notify_();
}

std::unique_ptr<VersionBroadcast::Subscription> VersionBroadcast::subscribe(
    std::function<void()> notify) {
  std::lock_guard lock(mu_);
  std::unique_ptr<Subscription> s(
      new Subscription(shared_from_this(), std::move(notify), next_seq_));
  subscribers_.push_back(s.get());
  return s;
}

}  // namespace nolt_server
