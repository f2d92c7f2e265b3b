// The methods of nolt.Nolt, written once, in service order. Each row names the NoltService
// operation behind its method, whose signature fixes the call kind (unary, client streaming or
// bidirectional) and the request and answer messages, and gives the method path, the name of the
// method's span and `method` label, whether a framed success touches the keepalive, and whether
// the dashboard reaches the method over the websocket channel.
//
// The routes by exact path (nolt_service.cpp), the frames ServiceState runs its calls in
// (`frame_of`) and the websocket rows (ws_proxy_dispatch.cpp) are derived from these rows.
#pragma once

#include <array>
#include <string_view>
#include <tuple>

#include "nolt-server/src/rpc/nolt_service.h"
#include "nolt-server/src/rpc/rpc_frame.h"

namespace nolt_server::rpc {

enum class CallKind { unary, client_streaming, bidi_streaming };

// What an operation's signature says about its method.
template <typename Operation>
struct OperationShape;

template <typename Req, typename Resp>
struct OperationShape<Reply<Resp> (NoltService::*)(Request<Req>)> {
  static constexpr CallKind kind = CallKind::unary;
  using Request = Req;
  using Answer = Resp;
};

template <typename Req, typename Resp>
struct OperationShape<Reply<Resp> (NoltService::*)(StreamingRequest<Req>)> {
  static constexpr CallKind kind = CallKind::client_streaming;
  using Request = Req;
  using Answer = Resp;
};

template <typename Req, typename Resp>
struct OperationShape<StreamReply<Resp> (NoltService::*)(StreamingRequest<Req>)> {
  static constexpr CallKind kind = CallKind::bidi_streaming;
  using Request = Req;
  using Answer = Resp;
};

enum MethodFlags : unsigned {
  kTouchesKeepalive = 1,  // a framed success touches the keepalive
  kOverWebsocket = 2,     // the dashboard reaches the method over the websocket channel
};

template <auto Operation>
struct NoltMethod {
  using Shape = OperationShape<decltype(Operation)>;
  static constexpr auto operation = Operation;

  std::string_view path;
  std::string_view name;  // of the span and the `method` label: the operation's, in snake_case
  unsigned flags = 0;

  constexpr bool over_websocket() const { return (flags & kOverWebsocket) != 0; }
  constexpr FramedMethod frame() const { return {name, (flags & kTouchesKeepalive) != 0}; }
};

namespace method_table_detail {

constexpr auto nolt_methods() {
  using S = NoltService;
  return std::tuple{
      NoltMethod<&S::ingest_metrics>{"/nolt.Nolt/IngestMetrics", "ingest_metrics"},
      NoltMethod<&S::ingest_metrics_bidi>{"/nolt.Nolt/IngestMetricsBidi", "ingest_metrics_bidi"},
      NoltMethod<&S::publish_rich_mutation>{"/nolt.Nolt/PublishRichMutation",
                                            "publish_rich_mutation"},
      NoltMethod<&S::init_run>{"/nolt.Nolt/InitRun", "init_run", kTouchesKeepalive},
      NoltMethod<&S::rename_run>{"/nolt.Nolt/RenameRun", "rename_run",
                                 kTouchesKeepalive | kOverWebsocket},
      NoltMethod<&S::terminate_run>{"/nolt.Nolt/TerminateRun", "terminate_run", kTouchesKeepalive},
      NoltMethod<&S::import_run>{"/nolt.Nolt/ImportRun", "import_run", kTouchesKeepalive},
      NoltMethod<&S::import_stream>{"/nolt.Nolt/ImportMetricsBidi", "import_stream"},
      NoltMethod<&S::finalize_import_run>{"/nolt.Nolt/FinalizeImportRun", "finalize_import_run",
                                          kTouchesKeepalive},
      NoltMethod<&S::trash_runs>{"/nolt.Nolt/TrashRuns", "trash_runs",
                                 kTouchesKeepalive | kOverWebsocket},
      NoltMethod<&S::restore_run>{"/nolt.Nolt/RestoreRun", "restore_run",
                                  kTouchesKeepalive | kOverWebsocket},
      NoltMethod<&S::list_trash>{"/nolt.Nolt/ListTrash", "list_trash", kOverWebsocket},
      NoltMethod<&S::get_run>{"/nolt.Nolt/GetRun", "get_run", kOverWebsocket},
      NoltMethod<&S::list_projects>{"/nolt.Nolt/ListProjects", "list_projects", kOverWebsocket},
      NoltMethod<&S::list_runs>{"/nolt.Nolt/ListRuns", "list_runs", kOverWebsocket},
      NoltMethod<&S::list_metrics>{"/nolt.Nolt/ListMetrics", "list_metrics", kOverWebsocket},
      NoltMethod<&S::list_run_set_metrics>{"/nolt.Nolt/ListRunSetMetrics", "list_run_set_metrics",
                                           kOverWebsocket},
      NoltMethod<&S::query_chart>{"/nolt.Nolt/QueryChart", "query_chart", kOverWebsocket},
      NoltMethod<&S::query_cdn_keys>{"/nolt.Nolt/QueryCdnKeys", "query_cdn_keys", kOverWebsocket},
      NoltMethod<&S::query_text_window>{"/nolt.Nolt/QueryTextWindow", "query_text_window",
                                        kOverWebsocket},
      NoltMethod<&S::poll_versions>{"/nolt.Nolt/PollVersions", "poll_versions", kOverWebsocket},
  };
}

}  // namespace method_table_detail

inline constexpr auto kNoltMethods = method_table_detail::nolt_methods();

// The row of an operation, and the frame of its calls.
template <auto Operation>
inline constexpr const NoltMethod<Operation>& nolt_method =
    std::get<NoltMethod<Operation>>(kNoltMethods);
template <auto Operation>
inline constexpr FramedMethod frame_of = nolt_method<Operation>.frame();

// One element per row, in service order: `derive(row)` with each row.
template <typename Derive>
constexpr auto derive_from_methods(Derive derive) {
  return std::apply([&](const auto&... row) { return std::array{derive(row)...}; }, kNoltMethods);
}

}  // namespace nolt_server::rpc
