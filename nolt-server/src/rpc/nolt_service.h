// The nolt.Nolt service: the operations behind its 21 methods (`NoltService`: ServiceState in the
// server, doubles in tests), the endpoint the router holds, and the routing of each call by exact
// method path through the method table (method_table.h).
//
// Every operation may run on many calls at once; the routing keeps no per-call state in the
// implementation and takes no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/grpc/call.h"
#include "common/grpc/framing.h"
#include "common/grpc/router.h"
#include "nolt-server/src/rpc/service_types.h"
#include "proto/nolt.pb.h"

namespace nolt_server::rpc {

class NoltService {
 public:
  virtual ~NoltService() = default;

  virtual Reply<nolt::IngestAck> ingest_metrics(StreamingRequest<nolt::MetricsBatch> request) = 0;
  virtual StreamReply<nolt::IngestAck> ingest_metrics_bidi(
      StreamingRequest<nolt::MetricsBatch> request) = 0;
  virtual Reply<nolt::PublishRichMutationResponse> publish_rich_mutation(
      Request<nolt::PublishRichMutationRequest> request) = 0;
  virtual Reply<nolt::InitRunResponse> init_run(Request<nolt::InitRunRequest> request) = 0;
  virtual Reply<nolt::RenameRunResponse> rename_run(Request<nolt::RenameRunRequest> request) = 0;
  virtual Reply<nolt::Empty> terminate_run(Request<nolt::TerminateRunRequest> request) = 0;
  virtual Reply<nolt::ImportRunResponse> import_run(Request<nolt::ImportRunRequest> request) = 0;
  virtual StreamReply<nolt::IngestAck> import_stream(
      StreamingRequest<nolt::MetricsBatch> request) = 0;
  virtual Reply<nolt::Empty> finalize_import_run(
      Request<nolt::FinalizeImportRunRequest> request) = 0;
  virtual Reply<nolt::TrashRunsResponse> trash_runs(Request<nolt::TrashRunsRequest> request) = 0;
  virtual Reply<nolt::RestoreRunResponse> restore_run(Request<nolt::RestoreRunRequest> request) = 0;
  virtual Reply<nolt::ListTrashResponse> list_trash(Request<nolt::ListTrashRequest> request) = 0;
  virtual Reply<nolt::GetRunResponse> get_run(Request<nolt::GetRunRequest> request) = 0;
  virtual Reply<nolt::ListProjectsResponse> list_projects(
      Request<nolt::ListProjectsRequest> request) = 0;
  virtual Reply<nolt::ListRunsResponse> list_runs(Request<nolt::ListRunsRequest> request) = 0;
  virtual Reply<nolt::ListMetricsResponse> list_metrics(
      Request<nolt::ListMetricsRequest> request) = 0;
  virtual Reply<nolt::ListMetricsResponse> list_run_set_metrics(
      Request<nolt::ListRunSetMetricsRequest> request) = 0;
  virtual Reply<nolt::ChartResponse> query_chart(Request<nolt::ChartRequest> request) = 0;
  virtual Reply<nolt::QueryCdnKeysResponse> query_cdn_keys(
      Request<nolt::QueryCdnKeysRequest> request) = 0;
  virtual Reply<nolt::QueryTextWindowResponse> query_text_window(
      Request<nolt::QueryTextWindowRequest> request) = 0;
  virtual Reply<nolt::PollVersionsResponse> poll_versions(
      Request<nolt::PollVersionsRequest> request) = 0;
};

// What the router holds for nolt.Nolt. Only uncompressed requests are accepted and answers are
// never compressed (the call handlers' rule); there is no send limit.
struct NoltServiceEndpoint {
  std::shared_ptr<NoltService> implementation;
  std::size_t receive_limit = nolt::grpc::kDefaultReceiveLimit;  // 4194304, set explicitly
};

inline constexpr std::string_view kNoltService = "nolt.Nolt";

// The handling of one call under the service's prefix: the method whose path equals the request
// path (query string cut off), or the status-12 answer without reading the body.
boost::asio::awaitable<void> route_nolt_request(NoltServiceEndpoint endpoint,
                                                std::shared_ptr<nolt::grpc::GrpcCall> call);

// Registers the service under its prefix, behind `check` when given (local mode: the server
// bearer check, which answers before any dispatch).
nolt::grpc::Router& add_nolt_service(nolt::grpc::Router& router, NoltServiceEndpoint endpoint,
                                     std::optional<nolt::grpc::Interceptor> check = {});

}  // namespace nolt_server::rpc
