#include "common/grpc/router.h"

namespace nolt::grpc {

Router& Router::add_service(std::string_view service, CallHandler handler) {
  routes_.push_back({"/" + std::string(service) + "/", std::move(handler)});
  return *this;
}

asio::awaitable<void> Router::dispatch(std::shared_ptr<GrpcCall> call) const {
  std::string_view path = call->path();
  for (const Route& route : routes_) {
    if (path.starts_with(route.prefix)) {
      co_await route.handler(std::move(call));
      co_return;
    }
  }
  co_await reply_unimplemented(*call);
}

namespace {

asio::awaitable<void> check_then_serve(std::shared_ptr<const Interceptor> check,
                                       std::shared_ptr<const CallHandler> inner,
                                       std::shared_ptr<GrpcCall> call) {
  if (auto refused = (*check)(*call)) {
    co_await call->finish(*refused);
    co_return;
  }
  co_await (*inner)(std::move(call));
}

}  // namespace

// (No lambda coroutines with captures: gcc 12 destroys their captures when the coroutine ends.)
CallHandler intercepted(Interceptor check, CallHandler inner) {
  auto c = std::make_shared<const Interceptor>(std::move(check));
  auto i = std::make_shared<const CallHandler>(std::move(inner));
  return [c, i](std::shared_ptr<GrpcCall> call) { return check_then_serve(c, i, std::move(call)); };
}

asio::awaitable<void> reply_unimplemented(GrpcCall& call) {
  co_await call.finish(Status(StatusCode::unimplemented, ""));
}

}  // namespace nolt::grpc
