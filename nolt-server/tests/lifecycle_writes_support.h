// Shared by the run write tests: the run read fixture with a manual clock for the lock waits and
// budgets, the version broadcast read back after each call, and the watchdog notices collected.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/detached.hpp>

#include "common/async/deadline.h"
#include "nolt-server/tests/run_reads_support.h"

namespace nolt_server::testing {

class LifecycleWritesTest : public RunReadsTest {
 protected:
  void SetUp() override {
    RunReadsTest::SetUp();
    stores_.clock = clock_;
    receiver_.emplace(stores_.versions.subscribe());
    stores_.notify = [this](nolt::NotifyRunLifecycleRequest n) {
      notices_.push_back(std::move(n));
    };
  }
  void TearDown() override {
    receiver_.reset();
    RunReadsTest::TearDown();
  }

  // What was published since the last call, in order.
  std::vector<websocket::RunVersionChange> published() {
    std::vector<websocket::RunVersionChange> out;
    for (;;) {
      auto got = block_on(nolt::async::with_deadline(
          *nolt::async::system_clock(), std::chrono::milliseconds(5), receiver_->recv()));
      if (!got || !*got) break;
      out.push_back(std::move(**got));
    }
    return out;
  }

  // Runs `work` detached; the test drives the io_context and the manual clock.
  template <typename T>
  void spawn(boost::asio::awaitable<T> work, std::optional<T>& out) {
    boost::asio::co_spawn(
        io_,
        [&out, w = std::move(work)]() mutable -> boost::asio::awaitable<void> {
          out.emplace(co_await std::move(w));
        },
        boost::asio::detached);
  }
  void poll() {
    io_.restart();
    io_.poll();
  }
  template <typename T>
  void run_until(const std::optional<T>& out) {
    while (!out) {
      io_.restart();
      io_.run_one();
    }
  }
  std::vector<nolt::async::SharedGuard> hold_shared(std::vector<RunKey> keys) {
    return block_on(stores_.locks->lock_runs_shared(std::move(keys)));
  }
  int64_t scalar(const std::string& sql) { return std::stoll(value(sql)); }

  std::shared_ptr<nolt::async::ManualClock> clock_ = std::make_shared<nolt::async::ManualClock>();
  std::optional<websocket::VersionReceiver> receiver_;
  std::vector<nolt::NotifyRunLifecycleRequest> notices_;
};

}  // namespace nolt_server::testing
