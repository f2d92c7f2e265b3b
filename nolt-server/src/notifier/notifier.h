// The watchdog notifier: a bounded queue of run-lifecycle notices and the one task that delivers
// them, in queue order, as NotifyRunLifecycle calls of the watchdog service.
//
// Delivery is best effort. Enqueueing never waits: a notice that finds the queue full, or the task
// gone, is dropped there. The task connects when it has no connection (bounded by
// `connect_timeout`), makes one call per notice (bounded by `rpc_timeout`), keeps the connection
// after an answer and drops it after a failure status or a timeout; it never retries. Every drop
// adds to vadr2_watchdog_notify_dropped_total{reason} (full, closed, connect, timeout, rpc_error)
// and logs a WARN on nolt_server::notifier. Nothing of it reaches the RPC that queued the notice.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/async/mpsc.h"
#include "common/core/error.h"
#include "common/core/metrics.h"
#include "proto/nolt.pb.h"

namespace nolt_server::notifier {

struct NotifierSettings {
  std::size_t capacity = 1024;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds rpc_timeout{5000};
  nolt::metrics::Registry* metrics = &nolt::metrics::registry();
};

// The five reasons, in the order they are registered.
enum class DropReason { full, closed, connect, timeout, rpc_error };
inline constexpr std::size_t kDropReasons = 5;

class DropCounters {
 public:
  // Registers the five label values, so each exports 0 before its first drop.
  explicit DropCounters(nolt::metrics::Registry& registry);
  void count(DropReason reason) const;

 private:
  std::array<nolt::metrics::Counter, kDropReasons> counters_;
};

// The sending end; copies share one queue.
class WatchdogNotifier {
 public:
  WatchdogNotifier(nolt::async::MpscSender<nolt::NotifyRunLifecycleRequest> queue,
                   std::shared_ptr<const DropCounters> drops)
      : queue_(std::move(queue)), drops_(std::move(drops)) {}

  // Queues the notice without waiting; never fails. Taken by reference to save the moves of a
  // notice that only gets dropped.
  void notify(nolt::NotifyRunLifecycleRequest&& notice) const;

 private:
  nolt::async::MpscSender<nolt::NotifyRunLifecycleRequest> queue_;
  std::shared_ptr<const DropCounters> drops_;
};

// Creates the queue and spawns the delivery task on `executor`. The URL is not looked at here: a
// URL that names no usable endpoint only makes every notice a "connect" drop.
std::shared_ptr<const WatchdogNotifier> start_watchdog_notifier(
    boost::asio::any_io_executor executor, std::string url, NotifierSettings settings = {});

inline void notify_run_lifecycle(const WatchdogNotifier& notifier,
                                 nolt::NotifyRunLifecycleRequest&& notice) {
  notifier.notify(std::move(notice));
}

// The start step: reads NOLT_WATCHDOG_URL, logs whether the notifier is on (the URL redacted)
// and starts it when set; null when unset or blank. Fails only when the setting cannot be read.
nolt::Result<std::shared_ptr<const WatchdogNotifier>> start_watchdog_notifier_from_env(
    boost::asio::any_io_executor executor);

}  // namespace nolt_server::notifier
