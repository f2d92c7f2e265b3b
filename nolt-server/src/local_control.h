// The local control service nolt.local.v1.LocalRuntimeControl, served in local mode only on the
// native gRPC Unix socket behind the lifecycle bearer, to the supervisor of `nolt`:
//
//   GetActivity    one snapshot of the activity tracker plus the drain flag
//   ShutdownLocal  starts the ingest bookkeeping drain and answers at once
//
// Neither method counts as in-flight work, touches the keepalive or records an RPC duration.
// The service keeps no state of its own; any number of calls may run at once.
#pragma once

#include <atomic>
#include <memory>

#include "common/async/notify.h"
#include "common/grpc/router.h"
#include "nolt-server/src/activity.h"
#include "nolt-server/src/local_auth.h"
#include "proto/nolt_local_v1.pb.h"

namespace nolt_server {

// The stop of the ingest bookkeeping as SIGTERM and ShutdownLocal start it: a flag that goes
// from false to true once, and the wake-up of the drain task, which keeps one pending wake-up
// if the task is not waiting yet.
class DrainSignal {
 public:
  bool draining() const { return draining_.load(); }
  // Sets the flag; only the call that changed it wakes the drain task, and returns true.
  bool begin_drain();
  // The drain task's wait for its wake-up.
  boost::asio::awaitable<void> wait() { return wake_.wait(); }

 private:
  std::atomic<bool> draining_{false};
  nolt::Notify wake_;
};

class LocalControlService {
 public:
  LocalControlService(std::shared_ptr<DrainSignal> drain, ActivityTrackerRef tracker)
      : drain_(std::move(drain)), tracker_(std::move(tracker)) {}

  nolt::local::v1::GetActivityResponse get_activity() const;
  void shutdown_local() const { drain_->begin_drain(); }

 private:
  std::shared_ptr<DrainSignal> drain_;
  ActivityTrackerRef tracker_;
};

inline constexpr std::string_view kLocalControlService = "nolt.local.v1.LocalRuntimeControl";

// Registers the service under "/nolt.local.v1.LocalRuntimeControl/" behind the lifecycle bearer:
// the two methods by exact path, anything else under the service status 12.
void add_local_runtime_control_service(nolt::grpc::Router& router,
                                       std::shared_ptr<const LocalControlService> service,
                                       BearerToken lifecycle_token);

}  // namespace nolt_server
