// The embedded dashboard in headless Chromium (browser_check.mjs, through playwright-core): the
// local dashboard router serves the page, its assets and the websocket channel in-process, a
// stub method table answers ListProjects, and version changes are published while the page is
// open. The page must render the project list and count the pushes it receives.
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "common/async/runtime.h"
#include "nolt-server/src/http_transport/origin_policy.h"
#include "nolt-server/src/http_transport/routers.h"
#include "nolt-server/src/http_transport/server.h"
#include "nolt-server/src/local/activity.h"
#include "nolt-server/src/websocket/ws_proxy.h"
#include "nolt-server/src/websocket/ws_proxy_frame.h"
#include "proto/nolt.pb.h"

namespace nolt_server {
namespace {

namespace asio = boost::asio;

asio::awaitable<std::string> stub_dispatch(std::uint32_t id, std::string_view path,
                                           std::string_view) {
  if (path != "/nolt.Nolt/ListProjects") {
    co_return websocket::ws_frame(
        id, nolt::Status(nolt::StatusCode::unimplemented, "not in this test"));
  }
  nolt::ListProjectsResponse answer;
  for (const char* p : {"alpha", "beta", "gamma"}) answer.add_project_ids(p);
  co_return websocket::ws_frame(id, answer);
}

int run_browser_check(const std::string& url) {
  std::string command =
      fmt::format("NOLT_NODE_MODULES='{}' '{}' '{}' '{}' --projects alpha,beta,gamma --pushes 2",
                  NOLT_FRONTEND_NODE_MODULES, NOLT_NODE, NOLT_BROWSER_CHECK, url);
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DashboardBrowser, RendersProjectsAndCountsPushes) {
  auto rt = nolt::async::Runtime::start({.worker_threads = 2});
  ASSERT_TRUE(rt);
  asio::ip::tcp::acceptor acceptor((*rt)->executor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto address = acceptor.local_endpoint();
  auto policy = http_transport::local_origin_policy(address.port());
  ASSERT_TRUE(policy);

  auto tracker = local::new_activity_tracker(true);
  websocket::VersionSender push = websocket::new_ws_push_channel();
  auto ws = std::make_shared<const websocket::WsProxyState>(websocket::WsProxyState{
      [](std::uint32_t id, std::string_view path, std::string_view body) {
        return stub_dispatch(id, path, body);
      },
      push, std::make_shared<const http_transport::BrowserOriginPolicy>(std::move(*policy)),
      tracker});
  auto router = http_transport::dashboard_router(ws, address,
                                                 {asio::ip::make_address("127.0.0.1"), 1}, tracker);
  auto listener = (*rt)->spawn(http_transport::http_listener_task(
      "local dashboard", std::move(acceptor), std::move(router)));

  // Version changes keep coming while the page is open; the page coalesces them per second.
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    for (std::uint64_t v = 1; !done; ++v) {
      websocket::RunVersionChange change;
      change.run_versions = {{"r1", v}};
      websocket::publish_version_change(push, std::move(change));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  int rc = run_browser_check(fmt::format("http://127.0.0.1:{}/projects/alpha", address.port()));
  done = true;
  publisher.join();
  listener.abort();
  EXPECT_EQ(rc, 0) << "browser_check.mjs reported what the page lacked";
  EXPECT_GT(tracker->activity_snapshot().reconnect_grace_remaining_ms, 0u)
      << "serving the page told the tracker";
}

}  // namespace
}  // namespace nolt_server
