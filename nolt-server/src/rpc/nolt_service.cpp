#include "nolt-server/src/rpc/nolt_service.h"

#include <fmt/format.h>

#include "nolt-server/src/rpc/method_table.h"

namespace nolt_server::rpc {

using namespace nolt;  // the generated messages, Status
namespace asio = boost::asio;

namespace {

using S = NoltService;

// In service order.
constexpr MethodRow<S> kMethods[] = {
    {"/nolt.Nolt/IngestMetrics",
     &client_streaming_method<S, MetricsBatch, IngestAck, &S::ingest_metrics>},
    {"/nolt.Nolt/IngestMetricsBidi",
     &bidi_method<S, MetricsBatch, IngestAck, &S::ingest_metrics_bidi>},
    {"/nolt.Nolt/PublishRichMutation",
     &unary_method<S, PublishRichMutationRequest, PublishRichMutationResponse,
                   &S::publish_rich_mutation>},
    {"/nolt.Nolt/InitRun", &unary_method<S, InitRunRequest, InitRunResponse, &S::init_run>},
    {"/nolt.Nolt/RenameRun", &unary_method<S, RenameRunRequest, RenameRunResponse, &S::rename_run>},
    {"/nolt.Nolt/TerminateRun", &unary_method<S, TerminateRunRequest, Empty, &S::terminate_run>},
    {"/nolt.Nolt/ImportRun", &unary_method<S, ImportRunRequest, ImportRunResponse, &S::import_run>},
    {"/nolt.Nolt/ImportMetricsBidi", &bidi_method<S, MetricsBatch, IngestAck, &S::import_stream>},
    {"/nolt.Nolt/FinalizeImportRun",
     &unary_method<S, FinalizeImportRunRequest, Empty, &S::finalize_import_run>},
    {"/nolt.Nolt/TrashRuns", &unary_method<S, TrashRunsRequest, TrashRunsResponse, &S::trash_runs>},
    {"/nolt.Nolt/RestoreRun",
     &unary_method<S, RestoreRunRequest, RestoreRunResponse, &S::restore_run>},
    {"/nolt.Nolt/ListTrash", &unary_method<S, ListTrashRequest, ListTrashResponse, &S::list_trash>},
    {"/nolt.Nolt/GetRun", &unary_method<S, GetRunRequest, GetRunResponse, &S::get_run>},
    {"/nolt.Nolt/ListProjects",
     &unary_method<S, ListProjectsRequest, ListProjectsResponse, &S::list_projects>},
    {"/nolt.Nolt/ListRuns", &unary_method<S, ListRunsRequest, ListRunsResponse, &S::list_runs>},
    {"/nolt.Nolt/ListMetrics",
     &unary_method<S, ListMetricsRequest, ListMetricsResponse, &S::list_metrics>},
    {"/nolt.Nolt/ListRunSetMetrics",
     &unary_method<S, ListRunSetMetricsRequest, ListMetricsResponse, &S::list_run_set_metrics>},
    {"/nolt.Nolt/QueryChart", &unary_method<S, ChartRequest, ChartResponse, &S::query_chart>},
    {"/nolt.Nolt/QueryCdnKeys",
     &unary_method<S, QueryCdnKeysRequest, QueryCdnKeysResponse, &S::query_cdn_keys>},
    {"/nolt.Nolt/QueryTextWindow",
     &unary_method<S, QueryTextWindowRequest, QueryTextWindowResponse, &S::query_text_window>},
    {"/nolt.Nolt/PollVersions",
     &unary_method<S, PollVersionsRequest, PollVersionsResponse, &S::poll_versions>},
};

}  // namespace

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
  co_await dispatch_by_path<S>(kMethods, std::move(endpoint.implementation), std::move(call),
                               settings);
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
