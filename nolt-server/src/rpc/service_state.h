// ServiceState: the one implementation of nolt.Nolt that both the native gRPC listener and the
// dashboard websocket channel call. It runs every unary operation except PublishRichMutation
// inside the method frame (duration, in-flight work, keepalive, logging span), and TrashRuns and
// RestoreRun through the lifecycle mutation queue inside their span. The ingest handlers and
// PublishRichMutation run inside spans of their own (target "nolt_server::ingest"). Operations
// whose work is not built yet answer status 12 from inside their frame, so their calls are measured
// like any other.
#pragma once

#include <memory>

#include "nolt-server/src/bulk_import/import_config.h"
#include "nolt-server/src/ingest/flush_admission.h"
#include "nolt-server/src/lifecycle/lifecycle.h"
#include "nolt-server/src/local/activity.h"
#include "nolt-server/src/query/query_stores.h"
#include "nolt-server/src/rpc/nolt_service.h"
#include "nolt-server/src/rpc/rpc_frame.h"
#include "nolt-server/src/websocket/ws_push.h"

namespace nolt_server::rpc {

class ServiceState final : public NoltService {
 public:
  // Without stores, the read RPCs answer as not built.
  ServiceState(std::shared_ptr<lifecycle::LifecycleBarrier> barrier,
               local::ActivityTrackerRef tracker, websocket::VersionSender versions,
               RpcInstruments instruments, query::QueryStores stores = {},
               std::shared_ptr<const ingest::FlushAdmission> ingest = nullptr);

  const websocket::VersionSender& version_sender() const { return versions_; }
  // The bulk import lane, set once at start-up before the service is shared; without it
  // ImportMetricsBidi answers as not built.
  void set_import_lane(std::shared_ptr<const bulk_import::ImportLaneConfig> lane) {
    stores_.import_enabled = lane && lane->enabled;
    import_lane_ = std::move(lane);
  }
  const local::ActivityTrackerRef& activity() const { return tracker_; }

  // Client streams, outside the method frame; without a flush admission they answer status 12.
  Reply<nolt::IngestAck> ingest_metrics(StreamingRequest<nolt::MetricsBatch> request) override;
  StreamReply<nolt::IngestAck> ingest_metrics_bidi(
      StreamingRequest<nolt::MetricsBatch> request) override;
  // Outside the method frame, like the streams.
  Reply<nolt::PublishRichMutationResponse> publish_rich_mutation(
      Request<nolt::PublishRichMutationRequest> request) override;
  Reply<nolt::InitRunResponse> init_run(Request<nolt::InitRunRequest> request) override;
  Reply<nolt::RenameRunResponse> rename_run(Request<nolt::RenameRunRequest> request) override;
  Reply<nolt::Empty> terminate_run(Request<nolt::TerminateRunRequest> request) override;
  Reply<nolt::ImportRunResponse> import_run(Request<nolt::ImportRunRequest> request) override;
  // Outside the method frame, like the ingest streams.
  StreamReply<nolt::IngestAck> import_stream(StreamingRequest<nolt::MetricsBatch> request) override;
  Reply<nolt::Empty> finalize_import_run(Request<nolt::FinalizeImportRunRequest> request) override;
  Reply<nolt::TrashRunsResponse> trash_runs(Request<nolt::TrashRunsRequest> request) override;
  Reply<nolt::RestoreRunResponse> restore_run(Request<nolt::RestoreRunRequest> request) override;
  Reply<nolt::ListTrashResponse> list_trash(Request<nolt::ListTrashRequest> request) override;
  Reply<nolt::GetRunResponse> get_run(Request<nolt::GetRunRequest> request) override;
  Reply<nolt::ListProjectsResponse> list_projects(
      Request<nolt::ListProjectsRequest> request) override;
  Reply<nolt::ListRunsResponse> list_runs(Request<nolt::ListRunsRequest> request) override;
  Reply<nolt::ListMetricsResponse> list_metrics(Request<nolt::ListMetricsRequest> request) override;
  Reply<nolt::ListMetricsResponse> list_run_set_metrics(
      Request<nolt::ListRunSetMetricsRequest> request) override;
  Reply<nolt::ChartResponse> query_chart(Request<nolt::ChartRequest> request) override;
  Reply<nolt::QueryCdnKeysResponse> query_cdn_keys(
      Request<nolt::QueryCdnKeysRequest> request) override;
  Reply<nolt::QueryTextWindowResponse> query_text_window(
      Request<nolt::QueryTextWindowRequest> request) override;
  Reply<nolt::PollVersionsResponse> poll_versions(
      Request<nolt::PollVersionsRequest> request) override;

 private:
  template <typename M>
  Reply<M> framed(FramedMethod method, Reply<M> work,
                  std::optional<std::string> hold_id = std::nullopt) const {
    return framed(method, method_span(method), std::move(work), std::move(hold_id));
  }
  // `span` is built before `work` takes the request (method_span(method, request)).
  template <typename M>
  Reply<M> framed(FramedMethod method, nolt::log::SpanRef span, Reply<M> work,
                  std::optional<std::string> hold_id = std::nullopt) const {
    return method_frame<Answer<M>>(method, std::move(span), tracker_, std::move(hold_id),
                                   std::move(work), instruments_);
  }

  std::shared_ptr<lifecycle::LifecycleBarrier> barrier_;
  local::ActivityTrackerRef tracker_;
  websocket::VersionSender versions_;
  RpcInstruments instruments_;
  query::QueryStores stores_;
  std::shared_ptr<const ingest::FlushAdmission> ingest_;
  std::shared_ptr<const bulk_import::ImportLaneConfig> import_lane_;
};

}  // namespace nolt_server::rpc
