// Version push: what publishers announce on the process-wide broadcast channel, and the push
// state one dashboard connection merges it into. The connection task owns its PushState (no
// locking) and sends at most one RunVersionsEvent per tick of its 1 s interval.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/async/broadcast.h"
#include "proto/nolt.pb.h"

namespace nolt_server::websocket {

// One item of ws_push_channel.
struct RunVersionChange {
  std::optional<std::uint64_t> global_version;
  std::vector<std::pair<std::string, std::uint64_t>> run_versions;      // keyed by run_id alone
  std::vector<std::pair<std::string, std::uint64_t>> project_versions;  // by project_id
  std::vector<std::string> metrics_changed_runs;
  bool resync = false;  // the publisher names no particular change
};

using VersionMap = std::unordered_map<std::string, std::uint64_t>;

// Each key keeps the largest version it has seen; a lower version never replaces a higher one.
void merge_version_maps(VersionMap& pending,
                        const std::vector<std::pair<std::string, std::uint64_t>>& versions);

class PushState {
 public:
  void on_item(const RunVersionChange& item);
  // The connection missed items: the browser must resync (also while quiet).
  void on_lag() { resync_ = true; }
  // quiet true drops everything pending and keeps resync set until the next push; quiet false
  // only lifts the silence.
  void set_quiet(bool quiet);

  bool quiet() const { return quiet_; }
  bool pending() const;
  // The tick arm fires only while this holds.
  bool push_due() const { return pending() && !quiet_; }

  // The event of everything pending; the state is empty afterwards (quiet unchanged).
  nolt::RunVersionsEvent take_event();

 private:
  void clear();

  VersionMap run_versions_;
  VersionMap project_versions_;
  std::uint64_t global_version_ = 0;  // 0: none
  std::unordered_set<std::string> changed_runs_;
  bool resync_ = false;
  bool quiet_ = false;
};

// ws_push_channel: the process-wide broadcast of RunVersionChange items, 256 kept. Publishing
// never waits and an item published while no connection listens is dropped; a connection that
// falls more than 256 items behind gets one lag report (BroadcastError::lagged) instead of what
// it missed. ServiceState holds the sender; every connection subscribes its own receiver.
inline constexpr std::size_t kPushChannelCapacity = 256;
using VersionSender = nolt::async::BroadcastSender<RunVersionChange>;
using VersionReceiver = nolt::async::BroadcastReceiver<RunVersionChange>;

VersionSender new_ws_push_channel(std::size_t capacity = kPushChannelCapacity);

// Publishers ignore whether anyone received the item.
inline void publish_version_change(const VersionSender& channel, RunVersionChange change) {
  channel.send(std::move(change));
}

}  // namespace nolt_server::websocket
