#include "nolt-server/src/local/local_control.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/grpc/handlers.h"

namespace nolt_server::local {
namespace {

namespace grpc = nolt::grpc;
namespace asio = boost::asio;
using LocalEmpty = nolt::local::v1::Empty;
using nolt::local::v1::GetActivityResponse;
using ServiceRef = std::shared_ptr<const LocalControlService>;

constexpr std::string_view kShutdownPath = "/nolt.local.v1.LocalRuntimeControl/ShutdownLocal";
constexpr std::string_view kActivityPath = "/nolt.local.v1.LocalRuntimeControl/GetActivity";

asio::awaitable<void> wake_after_grace(std::shared_ptr<ingest::IngestBookkeeping> drain) {
  asio::steady_timer grace(co_await asio::this_coro::executor, kShutdownAnswerGrace);
  co_await grace.async_wait(asio::use_awaitable);
  drain->wake();
}

// Operations as plain coroutines taking their state by value (no capturing coroutine lambdas).
asio::awaitable<nolt::StatusResult<grpc::Answer<LocalEmpty>>> shutdown_op(
    ServiceRef service, grpc::Request<LocalEmpty>) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  service->shutdown_local(executor);
  grpc::Answer<LocalEmpty> answer;
  co_return answer;
}

asio::awaitable<nolt::StatusResult<grpc::Answer<GetActivityResponse>>> activity_op(
    ServiceRef service, grpc::Request<LocalEmpty>) {
  grpc::Answer<GetActivityResponse> answer;
  answer.message = service->get_activity();
  co_return answer;
}

// The settings and operations are named before they go into a co_await: gcc 12 destroys the
// temporaries of a co_await expression twice.
asio::awaitable<void> route(ServiceRef service, std::shared_ptr<grpc::GrpcCall> call) {
  std::string_view path = call->path();
  grpc::CallSettings settings;
  if (path == kShutdownPath) {
    auto op = [service](grpc::Request<LocalEmpty> r) { return shutdown_op(service, std::move(r)); };
    co_await grpc::serve_unary<LocalEmpty, LocalEmpty>(call, settings, std::move(op));
  } else if (path == kActivityPath) {
    auto op = [service](grpc::Request<LocalEmpty> r) { return activity_op(service, std::move(r)); };
    co_await grpc::serve_unary<LocalEmpty, GetActivityResponse>(call, settings, std::move(op));
  } else {
    co_await grpc::reply_unimplemented(*call);
  }
}

}  // namespace

void LocalControlService::shutdown_local(const asio::any_io_executor& executor) const {
  if (!drain_->set_draining()) return;
  asio::co_spawn(executor, wake_after_grace(drain_), asio::detached);
}

GetActivityResponse LocalControlService::get_activity() const {
  ActivitySnapshot s = tracker_->activity_snapshot();
  GetActivityResponse r;
  r.set_keepalive_idle_for_ms(s.keepalive_idle_ms);
  if (s.last_committed_ingest_ago_ms) r.set_last_committed_ingest_ago_ms(*s.last_committed_ingest_ago_ms);
  r.set_frontend_reconnect_grace_remaining_ms(s.reconnect_grace_remaining_ms);
  r.set_frontend_connections(s.frontend_connections);
  r.set_in_flight_work(s.in_flight_work);
  r.set_ingest_bookkeeping_draining(drain_->draining());
  for (auto& id : s.hold_ids) r.add_fulfilled_hold_ids(std::move(id));
  return r;
}

void add_local_runtime_control_service(grpc::Router& router, ServiceRef service,
                                       BearerToken lifecycle_token) {
  router.add_service(kLocalControlService,
                     grpc::intercepted(require_lifecycle_bearer(std::move(lifecycle_token)),
                                       [service](std::shared_ptr<grpc::GrpcCall> call) {
                                         return route(service, std::move(call));
                                       }));
}

}  // namespace nolt_server::local
