#include "nolt-server/src/rpc/watchdog_call.h"

#include <string>

#include "nolt-server/src/notifier/watchdog_notice.h"

namespace nolt_server::rpc {

boost::asio::awaitable<nolt::StatusResult<nolt::Empty>> call_notify_run_lifecycle(
    std::shared_ptr<nolt::grpc::ClientConnection> connection,
    nolt::NotifyRunLifecycleRequest request, std::optional<std::chrono::nanoseconds> timeout) {
  std::string encoded;
  if (auto r = notifier::encode_notify_run_lifecycle_request(request, encoded); !r) {
    co_return std::unexpected(nolt::Status(nolt::StatusCode::internal, r.error().to_string()));
  }
  nolt::grpc::CallOptions options;
  options.path = std::string(notifier::kNotifyRunLifecyclePath);
  options.timeout = timeout;
  NOLT_CO_LET(answer, connection->unary(std::move(options), nolt::grpc::frame_bytes(encoded)));
  co_return nolt::grpc::Codec<nolt::Empty>::decode(answer);
}

}  // namespace nolt_server::rpc
