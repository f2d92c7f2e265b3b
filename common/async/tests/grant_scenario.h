// A table runner for the FIFO primitives (lock, semaphore). A holder takes the primitive, then
// requests queue in index order. Each step abandons one request (the first step, when the case
// has one) or releases everything held; the case names the requests each step granted, in order.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/async/clock.h"
#include "common/async/deadline.h"
#include "common/async/notify.h"
#include "common/async/tests/test_loop.h"

namespace nolt::testing {

// How an abandoned request gives up.
enum class GiveUp { abort_task, deadline, other_arm };
inline constexpr GiveUp kEveryGiveUp[] = {GiveUp::abort_task, GiveUp::deadline, GiveUp::other_arm};
inline const char* to_string(GiveUp how) {
  switch (how) {
    case GiveUp::abort_task:
      return "task aborted";
    case GiveUp::deadline:
      return "deadline";
    case GiveUp::other_arm:
      return "other arm of ||";
  }
  return "?";
}

struct GrantSteps {
  int requests;
  int abandoned;                          // the request that gives up, or -1
  std::vector<std::vector<int>> granted;  // [0]: granted at once; [k]: by step k
};

template <typename Held>
class GrantScenario {
 public:
  using Acquire = std::function<asio::awaitable<Held>(int request)>;

  GrantScenario(GrantSteps steps, GiveUp how, Held holder, Acquire acquire)
      : acquire_(std::move(acquire)), steps_(std::move(steps)), how_(how) {
    held_.push_back(std::move(holder));
  }

  void run() {
    for (int i = 0; i < steps_.requests; ++i) {
      tasks_.push_back(loop_.spawn(request(i)));
      loop_.settle();  // queue in index order
    }
    expect_granted(0);
    for (std::size_t step = 1; step < steps_.granted.size(); ++step) {
      if (step == 1 && steps_.abandoned >= 0) {
        abandon();
      } else {
        held_.clear();
      }
      loop_.settle();
      expect_granted(step);
    }
    held_.clear();
    for (int i = 0; i < steps_.requests; ++i) {
      auto r = loop_.outcome(std::move(tasks_[i]));
      ASSERT_TRUE(r) << "request " << i << " still waiting";
      EXPECT_EQ(r->has_value(), i != steps_.abandoned || how_ != GiveUp::abort_task);
    }
  }

 private:
  asio::awaitable<void> request(int i) {
    if (i != steps_.abandoned || how_ == GiveUp::abort_task) {
      record(i, co_await acquire_(i));
    } else if (how_ == GiveUp::deadline) {
      auto r = co_await async::with_deadline(clock_, std::chrono::seconds(1), acquire_(i));
      EXPECT_FALSE(r) << "abandoned request " << i << " was granted";
      if (!r) {
        EXPECT_EQ(r.error().kind(), ErrorKind::timeout);
      }
    } else {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (acquire_(i) || give_up_.wait());
      EXPECT_TRUE(std::holds_alternative<std::monostate>(r))
          << "abandoned request " << i << " was granted";
    }
  }
  void record(int i, Held h) {
    granted_.push_back(i);
    held_.push_back(std::move(h));
  }
  void abandon() {
    switch (how_) {
      case GiveUp::abort_task:
        tasks_[steps_.abandoned].abort();
        break;
      case GiveUp::deadline:
        clock_.advance(std::chrono::seconds(1));
        break;
      case GiveUp::other_arm:
        give_up_.notify_one();
        break;
    }
  }
  void expect_granted(std::size_t step) {
    EXPECT_EQ(granted_, steps_.granted[step]) << "step " << step;
    granted_.clear();
  }

  TestLoop loop_;  // first in, last out: everything below may hold handlers of its executor
  Acquire acquire_;
  GrantSteps steps_;
  GiveUp how_;
  async::ManualClock clock_;
  async::Notify give_up_;
  std::vector<Held> held_;
  std::vector<int> granted_;
  std::vector<async::JoinHandle<void>> tasks_;
};

}  // namespace nolt::testing
