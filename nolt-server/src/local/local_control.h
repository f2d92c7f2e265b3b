// The local control service nolt.local.v1.LocalRuntimeControl, served in local mode only on the
// native gRPC Unix socket behind the lifecycle bearer, to the supervisor of `nolt`:
//
//   GetActivity    one snapshot of the activity tracker plus the drain flag
//   ShutdownLocal  starts the ingest bookkeeping drain and answers at once
//
// Neither method counts as in-flight work, touches the keepalive or records an RPC duration.
// The service keeps no state of its own; any number of calls may run at once.
#pragma once

#include <chrono>
#include <memory>

#include "common/grpc/router.h"
#include "nolt-server/src/ingest/ingest_bookkeeping.h"
#include "nolt-server/src/local/activity.h"
#include "nolt-server/src/local/local_auth.h"
#include "proto/nolt_local_v1.pb.h"

namespace nolt_server::local {

inline constexpr std::chrono::milliseconds kShutdownAnswerGrace{100};

class LocalControlService {
 public:
  LocalControlService(std::shared_ptr<ingest::IngestBookkeeping> drain, ActivityTrackerRef tracker)
      : drain_(std::move(drain)), tracker_(std::move(tracker)) {}

  nolt::local::v1::GetActivityResponse get_activity() const;
  // Sets the draining flag at once (GetActivity reports it from then on); the drain task, which
  // ends the process, is woken only after kShutdownAnswerGrace, so the answer reaches the caller.
  void shutdown_local(const boost::asio::any_io_executor& executor) const;

 private:
  std::shared_ptr<ingest::IngestBookkeeping> drain_;
  ActivityTrackerRef tracker_;
};

inline constexpr std::string_view kLocalControlService = "nolt.local.v1.LocalRuntimeControl";

// Registers the service under "/nolt.local.v1.LocalRuntimeControl/" behind the lifecycle bearer:
// the two methods by exact path, anything else under the service status 12.
void add_local_runtime_control_service(nolt::grpc::Router& router,
                                       std::shared_ptr<const LocalControlService> service,
                                       BearerToken lifecycle_token);

}  // namespace nolt_server::local
