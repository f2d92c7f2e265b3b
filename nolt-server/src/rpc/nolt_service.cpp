#include "nolt-server/src/rpc/nolt_service.h"

#include <array>

#include <fmt/format.h>

#include "common/grpc/handlers.h"
#include "nolt-server/src/rpc/method_table.h"

namespace nolt_server::rpc {

namespace asio = boost::asio;
namespace grpc = nolt::grpc;

namespace {

// The call handler of the method's kind, bound to its messages and operation. (The operation is
// bound to a named closure before the co_await: gcc 12 destroys a closure temporary of a co_await
// expression twice.)
template <typename Method>
asio::awaitable<void> serve_method(std::shared_ptr<NoltService> impl,
                                   std::shared_ptr<grpc::GrpcCall> call,
                                   grpc::CallSettings settings) {
  using Req = typename Method::Shape::Request;
  using Resp = typename Method::Shape::Answer;
  auto op = [impl](auto request) { return ((*impl).*Method::operation)(std::move(request)); };
  if constexpr (Method::Shape::kind == CallKind::unary) {
    co_await grpc::serve_unary<Req, Resp>(std::move(call), settings, std::move(op));
  } else if constexpr (Method::Shape::kind == CallKind::client_streaming) {
    co_await grpc::serve_client_streaming<Req, Resp>(std::move(call), settings, std::move(op));
  } else {
    co_await grpc::serve_bidi_streaming<Req, Resp>(std::move(call), settings, std::move(op));
  }
}

struct Route {
  std::string_view path;
  asio::awaitable<void> (*serve)(std::shared_ptr<NoltService>, std::shared_ptr<grpc::GrpcCall>,
                                 grpc::CallSettings);
};

constexpr auto kRoutes = derive_from_methods([](const auto& method) {
  return Route{method.path, &serve_method<std::remove_cvref_t<decltype(method)>>};
});

}  // namespace

using S = NoltService;
using namespace nolt;  // the generated messages, Status

Status not_built(std::string_view method) {
  return Status::format(StatusCode::unimplemented, "{} is not implemented", method);
}

Reply<IngestAck> S::ingest_metrics(StreamingRequest<MetricsBatch>) {
  co_return std::unexpected(not_built("IngestMetrics"));
}
StreamReply<IngestAck> S::ingest_metrics_bidi(StreamingRequest<MetricsBatch>) {
  co_return std::unexpected(not_built("IngestMetricsBidi"));
}
Reply<PublishRichMutationResponse> S::publish_rich_mutation(Request<PublishRichMutationRequest>) {
  co_return std::unexpected(not_built("PublishRichMutation"));
}
Reply<InitRunResponse> S::init_run(Request<InitRunRequest>) {
  co_return std::unexpected(not_built("InitRun"));
}
Reply<RenameRunResponse> S::rename_run(Request<RenameRunRequest>) {
  co_return std::unexpected(not_built("RenameRun"));
}
Reply<Empty> S::terminate_run(Request<TerminateRunRequest>) {
  co_return std::unexpected(not_built("TerminateRun"));
}
Reply<ImportRunResponse> S::import_run(Request<ImportRunRequest>) {
  co_return std::unexpected(not_built("ImportRun"));
}
StreamReply<IngestAck> S::import_stream(StreamingRequest<MetricsBatch>) {
  co_return std::unexpected(not_built("ImportMetricsBidi"));
}
Reply<Empty> S::finalize_import_run(Request<FinalizeImportRunRequest>) {
  co_return std::unexpected(not_built("FinalizeImportRun"));
}
Reply<TrashRunsResponse> S::trash_runs(Request<TrashRunsRequest>) {
  co_return std::unexpected(not_built("TrashRuns"));
}
Reply<RestoreRunResponse> S::restore_run(Request<RestoreRunRequest>) {
  co_return std::unexpected(not_built("RestoreRun"));
}
Reply<ListTrashResponse> S::list_trash(Request<ListTrashRequest>) {
  co_return std::unexpected(not_built("ListTrash"));
}
Reply<GetRunResponse> S::get_run(Request<GetRunRequest>) {
  co_return std::unexpected(not_built("GetRun"));
}
Reply<ListProjectsResponse> S::list_projects(Request<ListProjectsRequest>) {
  co_return std::unexpected(not_built("ListProjects"));
}
Reply<ListRunsResponse> S::list_runs(Request<ListRunsRequest>) {
  co_return std::unexpected(not_built("ListRuns"));
}
Reply<ListMetricsResponse> S::list_metrics(Request<ListMetricsRequest>) {
  co_return std::unexpected(not_built("ListMetrics"));
}
Reply<ListMetricsResponse> S::list_run_set_metrics(Request<ListRunSetMetricsRequest>) {
  co_return std::unexpected(not_built("ListRunSetMetrics"));
}
Reply<ChartResponse> S::query_chart(Request<ChartRequest>) {
  co_return std::unexpected(not_built("QueryChart"));
}
Reply<QueryCdnKeysResponse> S::query_cdn_keys(Request<QueryCdnKeysRequest>) {
  co_return std::unexpected(not_built("QueryCdnKeys"));
}
Reply<QueryTextWindowResponse> S::query_text_window(Request<QueryTextWindowRequest>) {
  co_return std::unexpected(not_built("QueryTextWindow"));
}
Reply<PollVersionsResponse> S::poll_versions(Request<PollVersionsRequest>) {
  co_return std::unexpected(not_built("PollVersions"));
}

asio::awaitable<void> route_nolt_request(NoltServiceEndpoint endpoint,
                                         std::shared_ptr<grpc::GrpcCall> call) {
  grpc::CallSettings settings{endpoint.receive_limit};
  std::string_view path = call->path();
  for (const Route& route : kRoutes) {
    if (route.path == path) {
      co_await route.serve(std::move(endpoint.implementation), std::move(call), settings);
      co_return;
    }
  }
  co_await grpc::reply_unimplemented(*call);
}

grpc::Router& add_nolt_service(grpc::Router& router, NoltServiceEndpoint endpoint,
                               std::optional<grpc::Interceptor> check) {
  auto handler = [endpoint](std::shared_ptr<grpc::GrpcCall> call) {
    return route_nolt_request(endpoint, std::move(call));
  };
  if (!check) return router.add_service(kNoltService, std::move(handler));
  return router.add_service(kNoltService, grpc::intercepted(std::move(*check), std::move(handler)));
}

}  // namespace nolt_server::rpc
