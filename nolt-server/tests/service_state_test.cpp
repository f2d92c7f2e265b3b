// The frames ServiceState runs its operations in, reached through the websocket dispatch: a
// double whose operations are not built runs each inside the frame ServiceState gives it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/core/metrics.h"
#include "nolt-server/src/rpc/method_table.h"
#include "nolt-server/src/rpc/rpc_frame.h"
#include "nolt-server/src/websocket/ws_proxy_dispatch.h"
#include "nolt-server/src/websocket/ws_proxy_frame.h"
#include "nolt-server/tests/unbuilt_service_support.h"

namespace nolt_server {
namespace {

namespace asio = boost::asio;
using S = rpc::NoltService;

// The read and Trash operations, unbuilt, in their frames: TrashRuns and RestoreRun through the
// lifecycle mutation queue.
class FramedUnbuilt final : public testing::UnbuiltService {
 public:
  // Takes the frames by value and owns them for as long as the service lives.
  explicit FramedUnbuilt(rpc::MethodFrames frames) : frames_(std::move(frames)) {}

  rpc::Reply<nolt::ListProjectsResponse> list_projects(
      rpc::Request<nolt::ListProjectsRequest> r) override {
    // The base class makes the unimplemented reply, and framed() puts it in the frame that
    // frame_of selects from the member pointer.
    return frames_.framed(rpc::frame_of<&S::list_projects>, UnbuiltService::list_projects(r));
  }
  rpc::Reply<nolt::GetRunResponse> get_run(rpc::Request<nolt::GetRunRequest> r) override {
    return frames_.framed(rpc::frame_of<&S::get_run>, UnbuiltService::get_run(r));
  }
  rpc::Reply<nolt::ChartResponse> query_chart(rpc::Request<nolt::ChartRequest> r) override {
    return frames_.framed(rpc::frame_of<&S::query_chart>, UnbuiltService::query_chart(r));
  }
  rpc::Reply<nolt::ListTrashResponse> list_trash(rpc::Request<nolt::ListTrashRequest> r) override {
    constexpr rpc::FramedMethod method = rpc::frame_of<&S::list_trash>;
    // Unlike the three reads above, this one passes a span built from the request message.
    return frames_.framed(method, rpc::method_span(method, r.message),
                          UnbuiltService::list_trash(r));
  }
  rpc::Reply<nolt::TrashRunsResponse> trash_runs(rpc::Request<nolt::TrashRunsRequest> r) override {
    constexpr rpc::FramedMethod method = rpc::frame_of<&S::trash_runs>;
    // queued() instead of framed(): the mutation waits for the lifecycle barrier before it
    // answers, as the last test shows.
    return frames_.queued(method, rpc::method_span(method, r.message),
                          UnbuiltService::trash_runs(r));
  }
  rpc::Reply<nolt::RestoreRunResponse> restore_run(
      rpc::Request<nolt::RestoreRunRequest> r) override {
    constexpr rpc::FramedMethod method = rpc::frame_of<&S::restore_run>;
    return frames_.queued(method, rpc::method_span(method, r.message),
                          UnbuiltService::restore_run(r));
  }

 private:
  rpc::MethodFrames frames_;
};

// Everything runs on the test's own thread: requests advance only while io_ is polled, so a test
// can look at one that is still waiting.
class ServiceStateTest : public ::testing::Test {
 protected:
  // Starts one websocket request and runs the io_context until nothing is ready.
  void start(std::string_view path) {
    // Cleared so that an earlier answer cannot pass for this request's.
    answer_.reset();
    // Kept in the fixture because a request held at the barrier outlasts this call.
    path_ = std::string(path);
    // 7 is the request id that the answer frame must carry back.
    asio::co_spawn(io_, dispatch_(7, path_, ""),
                   [this](std::exception_ptr e, std::string frame) {
                     // An exception leaves answer_ empty, and the test's check on it then fails.
                     if (!e) answer_ = std::move(frame);
                   });
    // A context that ran out of work stays stopped and would ignore the next poll. poll() never
    // blocks, so a waiting request returns control here with no answer.
    io_.restart();
    io_.poll();
  }
  // Reads the process-wide registry, which outlives a single test, so callers compare before and
  // after.
  static std::uint64_t samples(std::string_view method) {
    return nolt::metrics::registry()
        .histogram(rpc::kRpcDurationMetric, {{"method", method}})
        .count();
  }

  asio::io_context io_;
  std::shared_ptr<lifecycle::LifecycleBarrier> barrier_ =
      std::make_shared<lifecycle::LifecycleBarrier>();
  local::ActivityTrackerRef tracker_ = local::new_activity_tracker(true);
  // Members initialise in declaration order: barrier_ and tracker_ must come before this one, and
  // dispatch_ after it.
  std::shared_ptr<FramedUnbuilt> service_ =
      std::make_shared<FramedUnbuilt>(rpc::MethodFrames(barrier_, tracker_, rpc::RpcInstruments{}));
  websocket::WsDispatch dispatch_ = websocket::make_ws_dispatch(service_);
  std::string path_;
  std::optional<std::string> answer_;
};

// The guard is stored in the caller's optional, so the barrier stays held after the coroutine ends
// and until the caller resets it. The optional must outlive the coroutine.
asio::awaitable<void> hold(std::shared_ptr<lifecycle::LifecycleBarrier> barrier,
                           std::optional<nolt::async::ExclusiveGuard>& out) {
  out.emplace(co_await barrier->enter_snapshot_barrier());
}

// Status frame: u32 LE id, status byte, text.
std::string status_frame(std::uint32_t id, std::uint8_t code, std::string_view text) {
  std::string f(4, '\0');
  // The lowest byte goes first: id 7 gives 07 00 00 00, and id 0x0102 gives 02 01 00 00.
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(id >> (8 * i));
  f.push_back(static_cast<char>(code));
  f.append(text);
  return f;
}

TEST_F(ServiceStateTest, UnbuiltOperationsAnswerTwelveInsideTheirFrame) {
  struct Row {
    std::string_view path, method, name;
  };
  const Row rows[] = {
      {"/nolt.Nolt/ListProjects", "list_projects", "ListProjects"},
      {"/nolt.Nolt/GetRun", "get_run", "GetRun"},
      {"/nolt.Nolt/QueryChart", "query_chart", "QueryChart"},
      {"/nolt.Nolt/ListTrash", "list_trash", "ListTrash"},
      {"/nolt.Nolt/TrashRuns", "trash_runs", "TrashRuns"},
      {"/nolt.Nolt/RestoreRun", "restore_run", "RestoreRun"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    std::uint64_t before = samples(row.method);
    start(row.path);
    ASSERT_TRUE(answer_);
    // The barrier is free here, so the two queued mutations also answer within the single poll in
    // start().
    EXPECT_EQ(*answer_, status_frame(7, 12, std::string(row.name) + " is not implemented"));
    EXPECT_EQ(samples(row.method), before + 1) << "one duration per call";
    EXPECT_EQ(tracker_->activity_snapshot().in_flight_work, 0u) << "the work unit is given back";
  }
}

TEST_F(ServiceStateTest, TrashRunsWaitsForTheLifecycleBarrier) {
  std::optional<nolt::async::ExclusiveGuard> snapshot;
  asio::co_spawn(io_, hold(barrier_, snapshot), asio::detached);
  io_.poll();
  // The guard must be taken before the request starts, or there would be nothing to wait for.
  ASSERT_TRUE(snapshot);

  start("/nolt.Nolt/TrashRuns");
  EXPECT_FALSE(answer_) << "a Trash snapshot holds the barrier";
  // The work unit is taken before the barrier wait, so the tracker does not report idle while a
  // mutation is queued.
  EXPECT_EQ(tracker_->activity_snapshot().in_flight_work, 1u) << "a waiting mutation is work";

  // Releasing the guard lets the queued request proceed, but it resumes only when io_ is polled
  // again.
  snapshot.reset();
  io_.restart();
  io_.poll();
  ASSERT_TRUE(answer_);
  EXPECT_EQ(*answer_, status_frame(7, 12, "TrashRuns is not implemented"));
}

}  // namespace
}  // namespace nolt_server
