// The watchdog notifier against the watchdog stand-in: bodies and order on one kept connection,
// each drop reason counted once where it arises, reconnection after a failed or timed-out call,
// "full" past the queue's capacity while the watchdog hangs, and the redacted URL.
#include "nolt-server/src/notifier/notifier.h"

#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "common/core/log.h"
#include "common/testing/scoped_env.h"
#include "nolt-server/src/notifier/watchdog_url.h"
#include "nolt-server/tests/support/watchdog_peer.h"

namespace nolt_server::notifier {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::WatchdogPeer;

nolt::NotifyRunLifecycleRequest notice(nolt::RunLifecycleEvent event, std::string run_id,
                                       std::string name = {}, std::optional<int32_t> exit = {},
                                       int32_t status = 0) {
  nolt::NotifyRunLifecycleRequest n;
  n.set_event(event);
  n.set_project_id("proj");
  n.set_run_id(std::move(run_id));
  n.set_run_name(std::move(name));
  if (exit) n.set_exit_code(*exit);
  n.set_status(status);
  return n;
}

nolt::NotifyRunLifecycleRequest numbered(int i) {
  return notice(nolt::RUN_LIFECYCLE_EVENT_INITIALIZED, "run-" + std::to_string(i));
}

struct Drops {
  uint64_t full = 0, closed = 0, connect = 0, timeout = 0, rpc_error = 0;
  friend bool operator==(const Drops&, const Drops&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Drops& d) {
    return os << "full=" << d.full << " closed=" << d.closed << " connect=" << d.connect
              << " timeout=" << d.timeout << " rpc_error=" << d.rpc_error;
  }
};

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = nolt::async::Runtime::start({.worker_threads = 2});
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
  }

  std::shared_ptr<const notifier::WatchdogNotifier> start(std::string url,
                                                          notifier::NotifierSettings s = {}) {
    s.metrics = registries_.back().get();
    return start_watchdog_notifier(runtime_->executor(), std::move(url), s);
  }

  Drops drops() {
    auto value = [&](std::string_view reason) {
      return registries_.back()
          ->counter("vadr2_watchdog_notify_dropped_total", {{"reason", reason}})
          .value();
    };
    return {value("full"), value("closed"), value("connect"), value("timeout"), value("rpc_error")};
  }
  // The drop counts once they reach `want`, or as they are after a while.
  Drops drops_reaching(const Drops& want) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (drops() != want && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    return drops();
  }

  std::vector<nolt::log::Event> warnings(std::string_view message) const {
    std::vector<nolt::log::Event> out;
    for (auto& e : capture_.events()) {
      if (e.target == "nolt_server::notifier" && e.message == message) out.push_back(e);
    }
    return out;
  }

  nolt::log::ScopedCapture capture_;
  // The last one counts; earlier ones stay alive for the tasks that still hold their counters.
  std::vector<std::unique_ptr<nolt::metrics::Registry>> registries_ = fresh_registries();
  static std::vector<std::unique_ptr<nolt::metrics::Registry>> fresh_registries() {
    std::vector<std::unique_ptr<nolt::metrics::Registry>> v;
    v.push_back(std::make_unique<nolt::metrics::Registry>());
    return v;
  }
  std::unique_ptr<nolt::async::Runtime> runtime_;
};

TEST_F(NotifierTest, DeliversInOrderOnOneConnectionWithTheWireFieldsOfEachEvent) {
  WatchdogPeer peer;
  auto notifier = start(peer.url());
  EXPECT_EQ(drops(), Drops{}) << "the five reasons export 0 before any drop";
  notify_run_lifecycle(*notifier, notice(nolt::RUN_LIFECYCLE_EVENT_INITIALIZED, "a", "first"));
  notify_run_lifecycle(*notifier, notice(nolt::RUN_LIFECYCLE_EVENT_TERMINATED, "a", "", 0));
  notify_run_lifecycle(*notifier, notice(nolt::RUN_LIFECYCLE_EVENT_RESTORED, "b", "n", -3, 5));
  auto got = peer.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["fields"], json::parse("[1,2,3,4]"));
  EXPECT_EQ(got[0]["run_name"], "first");
  EXPECT_EQ(got[1]["fields"], json::parse("[1,2,3,5]")) << "exit code 0 stays on the wire";
  EXPECT_EQ(got[1]["exit_code"], 0);
  EXPECT_EQ(got[2]["fields"], json::parse("[1,2,3,4,5,6]"));
  EXPECT_EQ(got[2]["exit_code"], -3);
  EXPECT_EQ(got[2]["status"], 5);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i]["event"], i + 1);
    EXPECT_EQ(got[i]["conn"], 1) << "the connection is kept after an answer";
  }
  EXPECT_EQ(drops(), Drops{});
}

// A slow answer within the bound is a success: no drop, the connection stays.
TEST_F(NotifierTest, SlowAnswersWithinTheBoundAreDelivered) {
  WatchdogPeer peer("slow:150");
  auto notifier = start(peer.url(), {.rpc_timeout = 3s});
  for (int i = 0; i < 4; ++i) notify_run_lifecycle(*notifier, numbered(i));
  // Delivery is serial: once the fourth arrives, the first three were answered.
  auto got = peer.wait_for(4);
  ASSERT_EQ(got.size(), 4u);
  for (const auto& n : got) EXPECT_EQ(n["conn"], 1);
  EXPECT_EQ(drops(), Drops{});
}

// After a failure status, an answer without a message, or a timed-out call the client is dropped:
// the next notice reconnects.
TEST_F(NotifierTest, FailedAndTimedOutCallsAreDroppedOnceAndTheNextNoticeReconnects) {
  WatchdogPeer peer("error:14,empty,hang,ok");
  auto notifier = start(peer.url(), {.rpc_timeout = 3s});  // room for a loaded machine
  for (int i = 0; i < 4; ++i) notify_run_lifecycle(*notifier, numbered(i));
  auto got = peer.wait_for(4);
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i]["run_id"], "run-" + std::to_string(i)) << "order kept";
    EXPECT_EQ(got[i]["conn"], i + 1) << "notice " << i << " did not get a new connection";
  }
  EXPECT_EQ(drops_reaching({.timeout = 1, .rpc_error = 2}), (Drops{.timeout = 1, .rpc_error = 2}));
  auto dropped = warnings("watchdog notify dropped");
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[0].field("reason"), "rpc_error");
  EXPECT_NE(dropped[0].field("error")->find("watchdog-peer refuses"), std::string::npos);
  EXPECT_NE(dropped[1].field("error")->find("Missing response message."), std::string::npos);
  EXPECT_EQ(dropped[2].field("reason"), "timeout");
  EXPECT_EQ(dropped[2].field("RPC_TIMEOUT"), "3s");
}

// A watchdog that answers DEADLINE_EXCEEDED at once gave an error status, not a timeout.
TEST_F(NotifierTest, AnEarlyDeadlineStatusOfTheWatchdogIsItsAnswer) {
  WatchdogPeer peer("error:4");
  auto notifier = start(peer.url(), {.rpc_timeout = 3s});
  notify_run_lifecycle(*notifier, numbered(0));
  EXPECT_EQ(drops_reaching({.rpc_error = 1}), Drops{.rpc_error = 1});
  auto dropped = warnings("watchdog notify dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field("reason"), "rpc_error");
}

TEST_F(NotifierTest, EveryNoticeToAnUnusableEndpointIsOneConnectDrop) {
  WatchdogPeer refusing("refuse");
  const std::vector<std::string> urls = {refusing.url(), "https://127.0.0.1:1",
                                         "http://127.0.0.1:1/path", "not a url",
                                         "http://user:hunter2@127.0.0.1:99999/?token=t0ps3cret"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    registries_.push_back(std::make_unique<nolt::metrics::Registry>());
    auto notifier = start(url);
    for (int i = 0; i < 3; ++i) notify_run_lifecycle(*notifier, numbered(i));
    EXPECT_EQ(drops_reaching({.connect = 3}), Drops{.connect = 3});
  }
  auto failures = warnings("watchdog notify dropped after connect failure");
  ASSERT_EQ(failures.size(), 3 * urls.size());
  for (const auto& e : failures) {
    EXPECT_EQ(e.field("error")->find("hunter2"), std::string::npos) << *e.field("error");
    EXPECT_EQ(e.field("error")->find("t0ps3cret"), std::string::npos) << *e.field("error");
  }
}

// One notice in flight at a watchdog that never answers, then 1024 queued behind it: the next
// ones find the queue full. The producer never waits.
TEST_F(NotifierTest, QueueFullWhileTheWatchdogHangs) {
  WatchdogPeer peer("hang");
  auto notifier = start(peer.url(), {.rpc_timeout = 60s});
  notify_run_lifecycle(*notifier, numbered(0));
  ASSERT_EQ(peer.wait_for(1).size(), 1u) << "the first notice never reached the watchdog";
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i <= 1024 + 2; ++i) notify_run_lifecycle(*notifier, numbered(i));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(drops(), Drops{.full = 2});
  auto dropped = warnings("watchdog notify dropped");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].field("reason"), "full");
  EXPECT_TRUE(dropped[0].field("error"));
}

// With the delivery task gone (its runtime ended), notices are dropped as "closed".
TEST_F(NotifierTest, NoticesAfterTheTaskIsGoneAreClosedDrops) {
  WatchdogPeer peer;
  std::shared_ptr<const notifier::WatchdogNotifier> notifier;
  {
    // Never run, so the delivery task is still queued when the context goes and is destroyed
    // with it. (A task already parked on the queue would be left with a dead executor.)
    boost::asio::io_context idle;
    notifier::NotifierSettings s;
    s.metrics = registries_.back().get();
    notifier = start_watchdog_notifier(idle.get_executor(), peer.url(), s);
  }
  notify_run_lifecycle(*notifier, numbered(0));
  EXPECT_EQ(drops(), Drops{.closed = 1});
  auto dropped = warnings("watchdog notify dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field("reason"), "closed");
}

// The runtime ends while the delivery task waits on its queue (fresh, or back from a delivery
// over a live connection): the task goes with the runtime and later notices are "closed" drops.
TEST_F(NotifierTest, NoticesAfterTheRuntimeEndedUnderTheWaitingTaskAreClosedDrops) {
  for (bool delivered_first : {false, true}) {
    SCOPED_TRACE(delivered_first ? "after a delivery" : "fresh");
    if (!runtime_) SetUp();
    registries_.push_back(std::make_unique<nolt::metrics::Registry>());
    WatchdogPeer peer;
    auto notifier = start(peer.url());
    if (delivered_first) {
      notify_run_lifecycle(*notifier, numbered(0));
      ASSERT_EQ(peer.wait_for(1).size(), 1u);
    }
    runtime_.reset();
    notify_run_lifecycle(*notifier, numbered(1));
    EXPECT_EQ(drops(), Drops{.closed = 1});
  }
}

TEST(WatchdogUrl, EndpointsAndRefusals) {
  struct Case {
    std::string url;
    std::string host;  // empty: refused
    uint16_t port = 0;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9000", "127.0.0.1", 9000},
      {"http://127.0.0.1:9000/", "127.0.0.1", 9000},
      {"http://watchdog", "watchdog", 80},
      {"http://[::1]:5", "::1", 5},
      {"http://user:pw@host:7", "host", 7},
      {"https://host:1", ""},
      {"http://host:1/notify", ""},
      {"http://host:1?x=1", ""},
      {"http://host:1#f", ""},
      {"http://host:0", ""},
      {"http://host:70000", ""},
      {"http://:1", ""},
      {"host:1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = watchdog_endpoint(c.url);
    if (c.host.empty()) {
      EXPECT_FALSE(got) << c.url;
      continue;
    }
    ASSERT_TRUE(got) << c.url << ": " << got.error().to_string();
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
  }
  auto refused = watchdog_endpoint("http://u:s3cr3t@h:1/x?k=s3cr3t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string().find("s3cr3t"), std::string::npos);
}

TEST(WatchdogUrl, RedactionHidesUserinfoAndQuery) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://watchdog:9000", "http://watchdog:9000"},
      {"http://user:secret@watchdog:9000/", "http://***@watchdog:9000/"},
      {"http://token@watchdog", "http://***@watchdog"},
      {"http://watchdog:1/?key=secret", "http://watchdog:1/"},
      {"http://watchdog:1/#secret", "http://watchdog:1/"},
      {"not a url secret", "***"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(redacted_watchdog_url(url), want) << url;
}

// The start step: unset or blank leaves the notifier off, a set URL is logged redacted.
TEST(WatchdogStart, ReadsTheSettingAndLogsTheUrlRedacted) {
  auto rt = nolt::async::Runtime::start({.worker_threads = 1});
  ASSERT_TRUE(rt);
  struct Case {
    std::optional<std::string> value;
    bool enabled;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, ""},
      {"  ", false, ""},
      {"http://u:pw@127.0.0.1:1/?token=abc", true, "http://***@127.0.0.1:1/"},
  };
  for (const auto& c : cases) {
    nolt::log::ScopedCapture capture;
    auto started = [&] {
      nolt::testing::ScopedEnv env({{"NOLT_WATCHDOG_URL", c.value}});
      return start_watchdog_notifier_from_env((*rt)->executor());
    }();
    ASSERT_TRUE(started);
    EXPECT_EQ(*started != nullptr, c.enabled);
    std::vector<nolt::log::Event> lines;
    for (auto& e : capture.events()) {
      if (e.target == "nolt_server") lines.push_back(e);
    }
    ASSERT_EQ(lines.size(), 1u);
    if (c.enabled) {
      EXPECT_EQ(lines[0].message, "watchdog notifier enabled");
      EXPECT_EQ(lines[0].field("url"), c.logged);
    } else {
      EXPECT_EQ(lines[0].message, "NOLT_WATCHDOG_URL unset, watchdog notifier disabled");
    }
  }
}

}  // namespace
}  // namespace nolt_server::notifier
