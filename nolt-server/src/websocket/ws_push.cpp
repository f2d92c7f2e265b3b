#include "nolt-server/src/websocket/ws_push.h"

#include <algorithm>

namespace nolt_server::websocket {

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

}  // namespace nolt_server::websocket

namespace nolt_server::websocket {

VersionSender new_ws_push_channel(std::size_t capacity) {
  // The channel's first receiver is dropped at once: only connections listen.
  return nolt::async::broadcast_channel<RunVersionChange>(capacity).first;
}

}  // namespace nolt_server::websocket
