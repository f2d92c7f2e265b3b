#include "nolt-server/src/rpc/service_state.h"

#include "nolt-server/src/bulk_import/import_lane.h"
#include "nolt-server/src/ingest/bidi_stream.h"
#include "nolt-server/src/ingest/ingest_stream.h"
#include "nolt-server/src/ingest/rich_publish.h"
#include "nolt-server/src/query/cdn_keys.h"
#include "nolt-server/src/query/chart_query.h"
#include "nolt-server/src/query/finalize_import.h"
#include "nolt-server/src/query/get_run.h"
#include "nolt-server/src/query/list_trash.h"
#include "nolt-server/src/query/metric_lists.h"
#include "nolt-server/src/query/poll_versions.h"
#include "nolt-server/src/query/restore_run.h"
#include "nolt-server/src/query/run_lists.h"
#include "nolt-server/src/query/run_writes.h"
#include "nolt-server/src/query/text_window.h"
#include "nolt-server/src/query/trash_runs.h"
#include "nolt-server/src/rpc/method_table.h"

namespace nolt_server::rpc {

using namespace nolt;  // the generated messages
using S = NoltService;

ServiceState::ServiceState(std::shared_ptr<lifecycle::LifecycleBarrier> barrier,
                           local::ActivityTrackerRef tracker, websocket::VersionSender versions,
                           RpcInstruments instruments, query::QueryStores stores,
                           std::shared_ptr<const ingest::FlushAdmission> ingest)
    : barrier_(barrier),
      frames_(std::move(barrier), std::move(tracker), std::move(instruments)),
      versions_(std::move(versions)),
      stores_(std::move(stores)),
      ingest_(std::move(ingest)) {}

namespace {

// The span of an ingest handler; the bidirectional handler's pump is a task of its own, on the
// admission's executor, and logs outside it.
nolt::log::SpanRef ingest_span(std::string_view name) {
  return NOLT_SPAN(info, "nolt_server::ingest", name);
}

template <typename M>
Reply<M> answered(boost::asio::awaitable<nolt::StatusResult<M>> work) {
  NOLT_CO_LET(message, std::move(work));
  co_return Answer<M>{{}, std::move(message)};
}

}  // namespace

Reply<IngestAck> ServiceState::ingest_metrics(StreamingRequest<MetricsBatch> request) {
  co_return co_await answered(
      nolt::async::in_span(ingest_span(nolt_method<&S::ingest_metrics>.name),
                           ingest::ingest_metrics(ingest_, std::move(request.stream))));
}

StreamReply<IngestAck> ServiceState::ingest_metrics_bidi(StreamingRequest<MetricsBatch> request) {
  auto span = ingest_span(nolt_method<&S::ingest_metrics_bidi>.name);
  nolt::log::SpanScope scope(span.get());  // the handler only sets up: no co_await inside
  co_return ingest::ingest_metrics_bidi(ingest_, std::move(request.stream),
                                        co_await asio::this_coro::executor);
}

Reply<PublishRichMutationResponse> ServiceState::publish_rich_mutation(
    Request<PublishRichMutationRequest> request) {
  co_return co_await answered(
      nolt::async::in_span(ingest_span(nolt_method<&S::publish_rich_mutation>.name),
                           ingest::publish_rich_mutation(*ingest_, std::move(request.message))));
}

Reply<InitRunResponse> ServiceState::init_run(Request<InitRunRequest> request) {
  std::optional<std::string> hold_id;
  if (request.message.has_local_hold_id()) hold_id = request.message.local_hold_id();
  return frames_.framed(frame_of<&S::init_run>,
                        answered(query::init_run(stores_, std::move(request.message))),
                        std::move(hold_id));
}

Reply<RenameRunResponse> ServiceState::rename_run(Request<RenameRunRequest> request) {
  return frames_.framed(frame_of<&S::rename_run>,
                        answered(query::rename_run(stores_, std::move(request.message))));
}

Reply<Empty> ServiceState::terminate_run(Request<TerminateRunRequest> request) {
  return frames_.framed(frame_of<&S::terminate_run>,
                        answered(query::terminate_run(stores_, std::move(request.message))));
}

Reply<ImportRunResponse> ServiceState::import_run(Request<ImportRunRequest> request) {
  return frames_.framed(frame_of<&S::import_run>,
                        answered(query::import_run(stores_, std::move(request.message))));
}

StreamReply<IngestAck> ServiceState::import_stream(StreamingRequest<MetricsBatch> request) {
  co_return bulk_import::import_stream(import_lane_, std::move(request.stream));
}

Reply<Empty> ServiceState::finalize_import_run(Request<FinalizeImportRunRequest> request) {
  return frames_.framed(frame_of<&S::finalize_import_run>,
                        answered(query::finalize_import_run(stores_, std::move(request.message))));
}

Reply<TrashRunsResponse> ServiceState::trash_runs(Request<TrashRunsRequest> request) {
  constexpr FramedMethod method = frame_of<&S::trash_runs>;
  auto span = method_span(method, request.message);
  return frames_.queued(method, std::move(span),
                        answered(query::apply_trash_runs(stores_, std::move(request.message))));
}

Reply<RestoreRunResponse> ServiceState::restore_run(Request<RestoreRunRequest> request) {
  constexpr FramedMethod method = frame_of<&S::restore_run>;
  auto span = method_span(method, request.message);
  return frames_.queued(method, std::move(span),
                        answered(query::apply_restore_run(stores_, std::move(request.message))));
}

Reply<ListTrashResponse> ServiceState::list_trash(Request<ListTrashRequest> request) {
  constexpr FramedMethod method = frame_of<&S::list_trash>;
  auto span = method_span(method, request.message);
  return frames_.framed(
      method, std::move(span),
      answered(query::list_trash(stores_, *barrier_, std::move(request.message))));
}

Reply<GetRunResponse> ServiceState::get_run(Request<GetRunRequest> request) {
  return frames_.framed(frame_of<&S::get_run>,
                        answered(query::get_run(stores_, std::move(request.message))));
}

Reply<ListProjectsResponse> ServiceState::list_projects(Request<ListProjectsRequest>) {
  return frames_.framed(frame_of<&S::list_projects>, answered(query::list_projects(stores_)));
}

Reply<ListRunsResponse> ServiceState::list_runs(Request<ListRunsRequest> request) {
  return frames_.framed(frame_of<&S::list_runs>,
                        answered(query::list_runs(stores_, std::move(request.message))));
}

Reply<ListMetricsResponse> ServiceState::list_metrics(Request<ListMetricsRequest> request) {
  return frames_.framed(frame_of<&S::list_metrics>,
                        answered(query::list_metrics(stores_, std::move(request.message))));
}

Reply<ListMetricsResponse> ServiceState::list_run_set_metrics(
    Request<ListRunSetMetricsRequest> request) {
  return frames_.framed(frame_of<&S::list_run_set_metrics>,
                        answered(query::list_run_set_metrics(stores_, std::move(request.message))));
}

Reply<ChartResponse> ServiceState::query_chart(Request<ChartRequest> request) {
  return frames_.framed(frame_of<&S::query_chart>,
                        answered(query::query_chart(stores_, std::move(request.message))));
}

Reply<QueryCdnKeysResponse> ServiceState::query_cdn_keys(Request<QueryCdnKeysRequest> request) {
  return frames_.framed(frame_of<&S::query_cdn_keys>,
                        answered(query::query_cdn_keys(stores_, std::move(request.message))));
}

Reply<QueryTextWindowResponse> ServiceState::query_text_window(
    Request<QueryTextWindowRequest> request) {
  return frames_.framed(frame_of<&S::query_text_window>,
                        answered(query::read_text_window(stores_, std::move(request.message))));
}

Reply<PollVersionsResponse> ServiceState::poll_versions(Request<PollVersionsRequest> request) {
  return frames_.framed(frame_of<&S::poll_versions>,
                        answered(query::poll_versions(stores_, std::move(request.message))));
}

}  // namespace nolt_server::rpc
