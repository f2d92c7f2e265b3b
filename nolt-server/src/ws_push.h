// Version push: what publishers announce on the process-wide broadcast channel, and the push
// state one dashboard connection merges it into. The connection task owns its PushState (no
// locking) and sends at most one RunVersionsEvent per tick of its 1 s interval.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "proto/nolt.pb.h"

namespace nolt_server {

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

// ---- ws_push_channel ---------------------------------------------------------------------------
// A broadcast of RunVersionChange items that keeps the latest `capacity` items. Publishing never
// waits. A subscriber receives every item published after it subscribed, in order; one that
// falls more than `capacity` items behind gets one lag report and continues with the oldest item
// still kept. A subscriber polls; its `notify` runs (under the channel's lock, so it must only
// signal) after every publish.

struct PushLagged {};
using PushItem = std::shared_ptr<const RunVersionChange>;

class VersionBroadcast : public std::enable_shared_from_this<VersionBroadcast> {
 public:
  static constexpr std::size_t kCapacity = 256;

  static std::shared_ptr<VersionBroadcast> create(std::size_t capacity = kCapacity) {
    return std::shared_ptr<VersionBroadcast>(new VersionBroadcast(capacity));
  }
  VersionBroadcast(const VersionBroadcast&) = delete;
  VersionBroadcast& operator=(const VersionBroadcast&) = delete;

  class Subscription {
   public:
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    // The next item, one lag report after items were missed, or nothing when it is up to date.
    std::optional<std::variant<PushItem, PushLagged>> try_recv();

   private:
    friend class VersionBroadcast;
    Subscription(std::shared_ptr<VersionBroadcast> channel, std::function<void()> notify,
                 std::uint64_t next)
        : channel_(std::move(channel)), notify_(std::move(notify)), next_(next) {}

    std::shared_ptr<VersionBroadcast> channel_;
    std::function<void()> notify_;
    std::uint64_t next_;  // sequence number of the next item to read
  };

  // Puts the item on the channel; dropped when nobody is subscribed.
  void publish(RunVersionChange item);
  std::unique_ptr<Subscription> subscribe(std::function<void()> notify);

 private:
  explicit VersionBroadcast(std::size_t capacity) : capacity_(capacity) {}

  std::mutex mu_;
  const std::size_t capacity_;
  std::deque<PushItem> items_;
  std::uint64_t next_seq_ = 0;  // sequence number of the next item published
  std::vector<Subscription*> subscribers_;
};

}  // namespace nolt_server
