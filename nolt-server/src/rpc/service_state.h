// ServiceState: the one implementation of nolt.Nolt that both the native gRPC listener and the
// dashboard websocket channel call, one short body per method over the stores, the flush
// admission and the import lane built at start-up. Every unary operation except
// PublishRichMutation runs inside its method frame (duration, in-flight work, keepalive, logging
// span), TrashRuns and RestoreRun through the lifecycle mutation queue inside their span. The
// ingest handlers and PublishRichMutation run inside spans of their own (target
// "nolt_server::ingest"); ImportMetricsBidi has none.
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
  // A harness that leaves out the stores, the flush admission or the import lane calls none of
  // the operations that reach them.
  ServiceState(std::shared_ptr<lifecycle::LifecycleBarrier> barrier,
               local::ActivityTrackerRef tracker, websocket::VersionSender versions,
               RpcInstruments instruments, query::QueryStores stores = {},
               std::shared_ptr<const ingest::FlushAdmission> ingest = nullptr);

  const websocket::VersionSender& version_sender() const { return versions_; }
  // The bulk import lane, set once at start-up before the service is shared.
  void set_import_lane(std::shared_ptr<const bulk_import::ImportLaneConfig> lane) {
    stores_.import_enabled = lane && lane->enabled;
    import_lane_ = std::move(lane);
  }

  Reply<nolt::IngestAck> ingest_metrics(StreamingRequest<nolt::MetricsBatch> request) override;
  StreamReply<nolt::IngestAck> ingest_metrics_bidi(
      StreamingRequest<nolt::MetricsBatch> request) override;
  Reply<nolt::PublishRichMutationResponse> publish_rich_mutation(
      Request<nolt::PublishRichMutationRequest> request) override;
  Reply<nolt::InitRunResponse> init_run(Request<nolt::InitRunRequest> request) override;
  Reply<nolt::RenameRunResponse> rename_run(Request<nolt::RenameRunRequest> request) override;
  Reply<nolt::Empty> terminate_run(Request<nolt::TerminateRunRequest> request) override;
  Reply<nolt::ImportRunResponse> import_run(Request<nolt::ImportRunRequest> request) override;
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
  std::shared_ptr<lifecycle::LifecycleBarrier> barrier_;
  MethodFrames frames_;
  websocket::VersionSender versions_;
  query::QueryStores stores_;
  std::shared_ptr<const ingest::FlushAdmission> ingest_;
  std::shared_ptr<const bulk_import::ImportLaneConfig> import_lane_;
};

}  // namespace nolt_server::rpc
