// A NoltService whose every operation answers status 12 "{Method} is not implemented": the base
// of the test doubles that build only the operations their test reaches.
#pragma once

#include <string_view>

#include "common/core/status.h"
#include "nolt-server/src/rpc/nolt_service.h"

namespace nolt_server::testing {

class UnbuiltService : public rpc::NoltService {
 public:
  static nolt::Status unbuilt(std::string_view method) {
    return nolt::Status::format(nolt::StatusCode::unimplemented, "{} is not implemented", method);
  }

  rpc::Reply<nolt::IngestAck> ingest_metrics(rpc::StreamingRequest<nolt::MetricsBatch>) override {
    co_return std::unexpected(unbuilt("IngestMetrics"));
  }
  rpc::StreamReply<nolt::IngestAck> ingest_metrics_bidi(
      rpc::StreamingRequest<nolt::MetricsBatch>) override {
    co_return std::unexpected(unbuilt("IngestMetricsBidi"));
  }
  rpc::Reply<nolt::PublishRichMutationResponse> publish_rich_mutation(
      rpc::Request<nolt::PublishRichMutationRequest>) override {
    co_return std::unexpected(unbuilt("PublishRichMutation"));
  }
  rpc::Reply<nolt::InitRunResponse> init_run(rpc::Request<nolt::InitRunRequest>) override {
    co_return std::unexpected(unbuilt("InitRun"));
  }
  rpc::Reply<nolt::RenameRunResponse> rename_run(rpc::Request<nolt::RenameRunRequest>) override {
    co_return std::unexpected(unbuilt("RenameRun"));
  }
  rpc::Reply<nolt::Empty> terminate_run(rpc::Request<nolt::TerminateRunRequest>) override {
    co_return std::unexpected(unbuilt("TerminateRun"));
  }
  rpc::Reply<nolt::ImportRunResponse> import_run(rpc::Request<nolt::ImportRunRequest>) override {
    co_return std::unexpected(unbuilt("ImportRun"));
  }
  rpc::StreamReply<nolt::IngestAck> import_stream(
      rpc::StreamingRequest<nolt::MetricsBatch>) override {
    co_return std::unexpected(unbuilt("ImportMetricsBidi"));
  }
  rpc::Reply<nolt::Empty> finalize_import_run(
      rpc::Request<nolt::FinalizeImportRunRequest>) override {
    co_return std::unexpected(unbuilt("FinalizeImportRun"));
  }
  rpc::Reply<nolt::TrashRunsResponse> trash_runs(rpc::Request<nolt::TrashRunsRequest>) override {
    co_return std::unexpected(unbuilt("TrashRuns"));
  }
  rpc::Reply<nolt::RestoreRunResponse> restore_run(rpc::Request<nolt::RestoreRunRequest>) override {
    co_return std::unexpected(unbuilt("RestoreRun"));
  }
  rpc::Reply<nolt::ListTrashResponse> list_trash(rpc::Request<nolt::ListTrashRequest>) override {
    co_return std::unexpected(unbuilt("ListTrash"));
  }
  rpc::Reply<nolt::GetRunResponse> get_run(rpc::Request<nolt::GetRunRequest>) override {
    co_return std::unexpected(unbuilt("GetRun"));
  }
  rpc::Reply<nolt::ListProjectsResponse> list_projects(
      rpc::Request<nolt::ListProjectsRequest>) override {
    co_return std::unexpected(unbuilt("ListProjects"));
  }
  rpc::Reply<nolt::ListRunsResponse> list_runs(rpc::Request<nolt::ListRunsRequest>) override {
    co_return std::unexpected(unbuilt("ListRuns"));
  }
  rpc::Reply<nolt::ListMetricsResponse> list_metrics(
      rpc::Request<nolt::ListMetricsRequest>) override {
    co_return std::unexpected(unbuilt("ListMetrics"));
  }
  rpc::Reply<nolt::ListMetricsResponse> list_run_set_metrics(
      rpc::Request<nolt::ListRunSetMetricsRequest>) override {
    co_return std::unexpected(unbuilt("ListRunSetMetrics"));
  }
  rpc::Reply<nolt::ChartResponse> query_chart(rpc::Request<nolt::ChartRequest>) override {
    co_return std::unexpected(unbuilt("QueryChart"));
  }
  rpc::Reply<nolt::QueryCdnKeysResponse> query_cdn_keys(
      rpc::Request<nolt::QueryCdnKeysRequest>) override {
    co_return std::unexpected(unbuilt("QueryCdnKeys"));
  }
  rpc::Reply<nolt::QueryTextWindowResponse> query_text_window(
      rpc::Request<nolt::QueryTextWindowRequest>) override {
    co_return std::unexpected(unbuilt("QueryTextWindow"));
  }
  rpc::Reply<nolt::PollVersionsResponse> poll_versions(
      rpc::Request<nolt::PollVersionsRequest>) override {
    co_return std::unexpected(unbuilt("PollVersions"));
  }
};

}  // namespace nolt_server::testing
