#include "nolt-server/src/rpc/service_state.h"

#include "nolt-server/src/bulk_import/import_lane.h"
#include "nolt-server/src/ingest/bidi_stream.h"
#include "nolt-server/src/ingest/ingest_stream.h"
#include "nolt-server/src/ingest/rich_publish.h"
#include "nolt-server/src/lifecycle/lifecycle_mutation.h"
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
    : barrier_(std::move(barrier)),
      tracker_(std::move(tracker)),
      versions_(std::move(versions)),
      instruments_(std::move(instruments)),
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
  auto message = co_await std::move(work);
  if (!message) co_return std::unexpected(std::move(message).error());
  co_return Answer<M>{{}, std::move(*message)};
}

// TrashRuns and RestoreRun: the lifecycle mutation queue, waiting included, inside the span.
template <typename M>
Reply<M> queued_mutation(lifecycle::LifecycleBarrier& barrier,
                         const local::ActivityTrackerRef& tracker, FramedMethod method,
                         nolt::log::SpanRef span, Reply<M> work) {
  return nolt::in_span(std::move(span), run_lifecycle_mutation<RpcTimer, Answer<M>>(
                                            barrier, tracker, method.name, std::move(work)));
}

}  // namespace

Reply<IngestAck> ServiceState::ingest_metrics(StreamingRequest<MetricsBatch> request) {
  if (!ingest_) co_return co_await NoltService::ingest_metrics(std::move(request));
  auto ack = co_await nolt::in_span(ingest_span(nolt_method<&S::ingest_metrics>.name),
                                    ingest::ingest_metrics(ingest_, std::move(request.stream)));
  if (!ack) co_return std::unexpected(std::move(ack).error());
  co_return Answer<IngestAck>{{}, std::move(*ack)};
}

StreamReply<IngestAck> ServiceState::ingest_metrics_bidi(StreamingRequest<MetricsBatch> request) {
  if (!ingest_) co_return co_await NoltService::ingest_metrics_bidi(std::move(request));
  auto span = ingest_span(nolt_method<&S::ingest_metrics_bidi>.name);
  nolt::log::SpanScope scope(span.get());  // the handler only sets up: no co_await inside
  co_return ingest::ingest_metrics_bidi(ingest_, std::move(request.stream),
                                        co_await asio::this_coro::executor);
}

Reply<PublishRichMutationResponse> ServiceState::publish_rich_mutation(
    Request<PublishRichMutationRequest> request) {
  if (!ingest_) co_return co_await NoltService::publish_rich_mutation(std::move(request));
  auto published =
      co_await nolt::in_span(ingest_span(nolt_method<&S::publish_rich_mutation>.name),
                             ingest::publish_rich_mutation(*ingest_, std::move(request.message)));
  if (!published) co_return std::unexpected(std::move(published).error());
  co_return Answer<PublishRichMutationResponse>{{}, std::move(*published)};
}

Reply<InitRunResponse> ServiceState::init_run(Request<InitRunRequest> request) {
  std::optional<std::string> hold_id;
  if (request.message.has_local_hold_id()) hold_id = request.message.local_hold_id();
  if (!stores_) {
    return framed(frame_of<&S::init_run>, NoltService::init_run(std::move(request)),
                  std::move(hold_id));
  }
  return framed(frame_of<&S::init_run>,
                answered(query::init_run(stores_, std::move(request.message))), std::move(hold_id));
}

Reply<RenameRunResponse> ServiceState::rename_run(Request<RenameRunRequest> request) {
  if (!stores_)
    return framed(frame_of<&S::rename_run>, NoltService::rename_run(std::move(request)));
  return framed(frame_of<&S::rename_run>,
                answered(query::rename_run(stores_, std::move(request.message))));
}

Reply<Empty> ServiceState::terminate_run(Request<TerminateRunRequest> request) {
  if (!stores_)
    return framed(frame_of<&S::terminate_run>, NoltService::terminate_run(std::move(request)));
  return framed(frame_of<&S::terminate_run>,
                answered(query::terminate_run(stores_, std::move(request.message))));
}

Reply<ImportRunResponse> ServiceState::import_run(Request<ImportRunRequest> request) {
  if (!stores_)
    return framed(frame_of<&S::import_run>, NoltService::import_run(std::move(request)));
  return framed(frame_of<&S::import_run>,
                answered(query::import_run(stores_, std::move(request.message))));
}

StreamReply<IngestAck> ServiceState::import_stream(StreamingRequest<MetricsBatch> request) {
  if (!import_lane_) co_return co_await NoltService::import_stream(std::move(request));
  co_return bulk_import::import_stream(import_lane_, std::move(request.stream));
}

Reply<Empty> ServiceState::finalize_import_run(Request<FinalizeImportRunRequest> request) {
  if (!stores_) {
    return framed(frame_of<&S::finalize_import_run>,
                  NoltService::finalize_import_run(std::move(request)));
  }
  return framed(frame_of<&S::finalize_import_run>,
                answered(query::finalize_import_run(stores_, std::move(request.message))));
}

Reply<TrashRunsResponse> ServiceState::trash_runs(Request<TrashRunsRequest> request) {
  auto span = method_span(frame_of<&S::trash_runs>, request.message);
  return queued_mutation(
      *barrier_, tracker_, frame_of<&S::trash_runs>, std::move(span),
      stores_ ? answered(query::apply_trash_runs(stores_, std::move(request.message)))
              : NoltService::trash_runs(std::move(request)));
}

Reply<RestoreRunResponse> ServiceState::restore_run(Request<RestoreRunRequest> request) {
  auto span = method_span(frame_of<&S::restore_run>, request.message);
  return queued_mutation(
      *barrier_, tracker_, frame_of<&S::restore_run>, std::move(span),
      stores_ ? answered(query::apply_restore_run(stores_, std::move(request.message)))
              : NoltService::restore_run(std::move(request)));
}

Reply<ListTrashResponse> ServiceState::list_trash(Request<ListTrashRequest> request) {
  auto span = method_span(frame_of<&S::list_trash>, request.message);
  if (!stores_) {
    return framed(frame_of<&S::list_trash>, std::move(span),
                  NoltService::list_trash(std::move(request)));
  }
  return framed(frame_of<&S::list_trash>, std::move(span),
                answered(query::list_trash(stores_, *barrier_, std::move(request.message))));
}

Reply<GetRunResponse> ServiceState::get_run(Request<GetRunRequest> request) {
  if (!stores_) return framed(frame_of<&S::get_run>, NoltService::get_run(std::move(request)));
  return framed(frame_of<&S::get_run>,
                answered(query::get_run(stores_, std::move(request.message))));
}

Reply<ListProjectsResponse> ServiceState::list_projects(Request<ListProjectsRequest> request) {
  if (!stores_) {
    return framed(frame_of<&S::list_projects>, NoltService::list_projects(std::move(request)));
  }
  return framed(frame_of<&S::list_projects>, answered(query::list_projects(stores_)));
}

Reply<ListRunsResponse> ServiceState::list_runs(Request<ListRunsRequest> request) {
  if (!stores_) return framed(frame_of<&S::list_runs>, NoltService::list_runs(std::move(request)));
  return framed(frame_of<&S::list_runs>,
                answered(query::list_runs(stores_, std::move(request.message))));
}

Reply<ListMetricsResponse> ServiceState::list_metrics(Request<ListMetricsRequest> request) {
  if (!stores_) {
    return framed(frame_of<&S::list_metrics>, NoltService::list_metrics(std::move(request)));
  }
  return framed(frame_of<&S::list_metrics>,
                answered(query::list_metrics(stores_, std::move(request.message))));
}

Reply<ListMetricsResponse> ServiceState::list_run_set_metrics(
    Request<ListRunSetMetricsRequest> request) {
  if (!stores_) {
    return framed(frame_of<&S::list_run_set_metrics>,
                  NoltService::list_run_set_metrics(std::move(request)));
  }
  return framed(frame_of<&S::list_run_set_metrics>,
                answered(query::list_run_set_metrics(stores_, std::move(request.message))));
}

Reply<ChartResponse> ServiceState::query_chart(Request<ChartRequest> request) {
  if (!stores_ || !stores_.chart_admission) {
    return framed(frame_of<&S::query_chart>, NoltService::query_chart(std::move(request)));
  }
  return framed(frame_of<&S::query_chart>,
                answered(query::query_chart(stores_, std::move(request.message))));
}

Reply<QueryCdnKeysResponse> ServiceState::query_cdn_keys(Request<QueryCdnKeysRequest> request) {
  if (!stores_) {
    return framed(frame_of<&S::query_cdn_keys>, NoltService::query_cdn_keys(std::move(request)));
  }
  return framed(frame_of<&S::query_cdn_keys>,
                answered(query::query_cdn_keys(stores_, std::move(request.message))));
}

Reply<QueryTextWindowResponse> ServiceState::query_text_window(
    Request<QueryTextWindowRequest> request) {
  if (!stores_) {
    return framed(frame_of<&S::query_text_window>,
                  NoltService::query_text_window(std::move(request)));
  }
  return framed(frame_of<&S::query_text_window>,
                answered(query::read_text_window(stores_, std::move(request.message))));
}

Reply<PollVersionsResponse> ServiceState::poll_versions(Request<PollVersionsRequest> request) {
  if (!stores_) {
    return framed(frame_of<&S::poll_versions>, NoltService::poll_versions(std::move(request)));
  }
  return framed(frame_of<&S::poll_versions>,
                answered(query::poll_versions(stores_, std::move(request.message))));
}

}  // namespace nolt_server::rpc
