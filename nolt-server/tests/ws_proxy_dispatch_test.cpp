#include "nolt-server/src/websocket/ws_proxy_dispatch.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "common/testing/run_io.h"
#include "nolt-server/tests/unbuilt_service_support.h"

namespace nolt_server {
namespace {

namespace asio = boost::asio;
using namespace std::string_literals;

// Records which operation ran; rename_run fails the way a handler would.
struct FakeService : testing::UnbuiltService {
  std::vector<std::string> calls;

#define FAKE_OPERATION(name, Req, Resp)                       \
  rpc::Reply<Resp> name(rpc::Request<Req> request) override { \
    calls.push_back(#name);                                   \
    (void)request;                                            \
    co_return answer_##name();                                \
  }
  FAKE_OPERATION(get_run, nolt::GetRunRequest, nolt::GetRunResponse)
  FAKE_OPERATION(list_runs, nolt::ListRunsRequest, nolt::ListRunsResponse)
  FAKE_OPERATION(rename_run, nolt::RenameRunRequest, nolt::RenameRunResponse)
  FAKE_OPERATION(trash_runs, nolt::TrashRunsRequest, nolt::TrashRunsResponse)
  FAKE_OPERATION(list_trash, nolt::ListTrashRequest, nolt::ListTrashResponse)
  FAKE_OPERATION(restore_run, nolt::RestoreRunRequest, nolt::RestoreRunResponse)
  FAKE_OPERATION(query_chart, nolt::ChartRequest, nolt::ChartResponse)
  FAKE_OPERATION(list_metrics, nolt::ListMetricsRequest, nolt::ListMetricsResponse)
  FAKE_OPERATION(list_projects, nolt::ListProjectsRequest, nolt::ListProjectsResponse)
  FAKE_OPERATION(query_cdn_keys, nolt::QueryCdnKeysRequest, nolt::QueryCdnKeysResponse)
  FAKE_OPERATION(poll_versions, nolt::PollVersionsRequest, nolt::PollVersionsResponse)
  FAKE_OPERATION(query_text_window, nolt::QueryTextWindowRequest, nolt::QueryTextWindowResponse)
  FAKE_OPERATION(list_run_set_metrics, nolt::ListRunSetMetricsRequest, nolt::ListMetricsResponse)
#undef FAKE_OPERATION

  template <typename M>
  static nolt::StatusResult<rpc::Answer<M>> ok() {
    return rpc::Answer<M>{};
  }
#define FAKE_ANSWER(name, Resp)                                  \
  static nolt::StatusResult<rpc::Answer<Resp>> answer_##name() { \
    return ok<Resp>();                                           \
  }
  FAKE_ANSWER(get_run, nolt::GetRunResponse)
  FAKE_ANSWER(list_runs, nolt::ListRunsResponse)
  FAKE_ANSWER(trash_runs, nolt::TrashRunsResponse)
  FAKE_ANSWER(list_trash, nolt::ListTrashResponse)
  FAKE_ANSWER(restore_run, nolt::RestoreRunResponse)
  FAKE_ANSWER(query_chart, nolt::ChartResponse)
  FAKE_ANSWER(list_metrics, nolt::ListMetricsResponse)
  FAKE_ANSWER(query_cdn_keys, nolt::QueryCdnKeysResponse)
  FAKE_ANSWER(poll_versions, nolt::PollVersionsResponse)
  FAKE_ANSWER(query_text_window, nolt::QueryTextWindowResponse)
  FAKE_ANSWER(list_run_set_metrics, nolt::ListMetricsResponse)
#undef FAKE_ANSWER
  static nolt::StatusResult<rpc::Answer<nolt::RenameRunResponse>> answer_rename_run() {
    return std::unexpected(nolt::Status(nolt::StatusCode::not_found, "run not found"));
  }
  static nolt::StatusResult<rpc::Answer<nolt::ListProjectsResponse>> answer_list_projects() {
    rpc::Answer<nolt::ListProjectsResponse> a;
    a.message.add_project_ids("alpha");
    return a;
  }
};

struct Frame {
  int status;
  std::string payload;
};

Frame dispatch(const std::shared_ptr<FakeService>& service, std::string_view path,
               std::string_view body) {
  std::string frame = nolt::testing::run_io(websocket::make_ws_dispatch(service)(42, path, body));
  EXPECT_EQ(frame.substr(0, 4), "\x2a\0\0\0"s);
  return {static_cast<unsigned char>(frame[4]), frame.substr(5)};
}

TEST(WsDispatch, EveryProxiedPathReachesItsOperation) {
  const std::pair<std::string_view, std::string_view> table[] = {
      {"/nolt.Nolt/GetRun", "get_run"},
      {"/nolt.Nolt/ListRuns", "list_runs"},
      {"/nolt.Nolt/RenameRun", "rename_run"},
      {"/nolt.Nolt/TrashRuns", "trash_runs"},
      {"/nolt.Nolt/ListTrash", "list_trash"},
      {"/nolt.Nolt/RestoreRun", "restore_run"},
      {"/nolt.Nolt/QueryChart", "query_chart"},
      {"/nolt.Nolt/ListMetrics", "list_metrics"},
      {"/nolt.Nolt/ListProjects", "list_projects"},
      {"/nolt.Nolt/QueryCdnKeys", "query_cdn_keys"},
      {"/nolt.Nolt/PollVersions", "poll_versions"},
      {"/nolt.Nolt/QueryTextWindow", "query_text_window"},
      {"/nolt.Nolt/ListRunSetMetrics", "list_run_set_metrics"},
  };
  for (const auto& [path, operation] : table) {
    auto service = std::make_shared<FakeService>();
    dispatch(service, path, "");
    EXPECT_EQ(service->calls, std::vector<std::string>{std::string(operation)}) << path;
  }
}

TEST(WsDispatch, AnswersAndStatuses) {
  struct Case {
    std::string_view path;
    std::string body;
    int status;
    std::string payload;  // a prefix of the payload, for status 3
  };
  const Case cases[] = {
      {"/nolt.Nolt/ListProjects", "", 0,
       "\x0a\x05"
       "alpha"},
      {"/nolt.Nolt/RenameRun", "", 5, "run not found"},
      {"/nolt.Nolt/InitRun", "", 12, "not proxied over ws: /nolt.Nolt/InitRun"},
      {"/nolt.Nolt/IngestMetrics", "", 12, "not proxied over ws: /nolt.Nolt/IngestMetrics"},
      {"/nolt.Nolt/TerminateRun", "", 12, "not proxied over ws: /nolt.Nolt/TerminateRun"},
      {"/nolt.Nolt/getrun", "", 12, "not proxied over ws: /nolt.Nolt/getrun"},
      {"/nolt.Nolt/GetRun/", "", 12, "not proxied over ws: /nolt.Nolt/GetRun/"},
      {"", "", 12, "not proxied over ws: "},
      {"/nolt.Nolt/GetRun", "\x0a\x80", 3, "request decode: "},
      {"/nolt.Nolt/GetRun", "\x0a\x01\xff", 3, "request decode: GetRunRequest."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto service = std::make_shared<FakeService>();
    Frame f = dispatch(service, c.path, c.body);
    EXPECT_EQ(f.status, c.status);
    if (c.status == 3) {
      EXPECT_TRUE(f.payload.starts_with(c.payload)) << f.payload;
      EXPECT_TRUE(service->calls.empty()) << "an undecodable request reaches no operation";
    } else {
      EXPECT_EQ(f.payload, c.payload);
    }
  }
}

}  // namespace
}  // namespace nolt_server
