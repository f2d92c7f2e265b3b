#include "nolt-server/src/query/chart_admission.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/deadline.h"
#include "common/async/tests/test_loop.h"
#include "common/testing/scoped_env.h"
#include "nolt-server/src/query/chart_query.h"

namespace nolt_server::query {

namespace asio = boost::asio;
namespace {

using namespace std::chrono_literals;
using nolt::testing::TestLoop;

struct Admission {
  explicit Admission(std::uint64_t limit) : admission(limit, clock, kChartDeadline, metrics) {}
  nolt::metrics::Registry metrics;
  nolt::async::ManualClock clock_storage;
  std::shared_ptr<const nolt::async::Clock> clock{std::shared_ptr<const nolt::async::Clock>(),
                                                  &clock_storage};
  ChartAdmission admission;

  double waiters() { return admission.metrics().waiters.value(); }
  double inflight() { return admission.metrics().inflight_series.value(); }
  std::uint64_t grants() { return admission.metrics().wait.count(); }
};

// y series over `runs` distinct run ids, the same run id appearing under two projects.
nolt::ChartRequest request_of(int y, int runs, bool x_series, bool timestamp_axis) {
  nolt::ChartRequest r;
  for (int i = 0; i < y; ++i) {
    auto* ref = r.add_y_series();
    ref->set_project_id(i % 2 == 0 ? "p1" : "p2");
    ref->set_run_id("run-" + std::to_string(runs > 0 ? i % runs : i));
    ref->set_metric_name("loss");
  }
  if (x_series) r.mutable_x_series()->set_metric_name("epoch");
  r.set_use_timestamp_axis(timestamp_axis);
  return r;
}

using Admitted = nolt::StatusResult<std::unique_ptr<ChartReadPermits>>;

TEST(ChartAdmission, CostPermitsFloorAndLending) {
  struct Case {
    std::uint64_t limit;
    int y, runs;
    bool x, timestamp;
    std::uint64_t cost, permits, floor, lendable;
    bool refused;
  };
  const Case cases[] = {
      // limit, y, distinct runs, x, ts → cost, permits, floor, lendable, refused
      {32, 0, 0, false, false, 1, 1, 0, 1, false},
      {32, 1, 0, false, false, 1, 1, 0, 1, false},
      {32, 10, 0, false, false, 10, 10, 0, 10, false},
      {32, 10, 3, true, false, 13, 13, 0, 13, false},
      {32, 10, 3, true, true, 10, 10, 0, 10, false},
      {32, 4, 1, true, false, 5, 5, 0, 5, false},  // one run id under two projects counts once
      {32, 40, 0, false, false, 40, 32, 16, 16, false},
      {32, 128, 0, false, false, 128, 32, 16, 16, false},
      {32, 125, 3, true, false, 128, 32, 16, 16, false},
      {32, 126, 3, true, false, 129, 0, 0, 0, true},
      {32, 129, 1, true, true, 129, 0, 0, 0, true},
      {1, 1, 0, false, false, 1, 1, 0, 1, false},
      {1, 2, 0, false, false, 2, 1, 1, 0, false},
      {8, 20, 0, false, false, 20, 8, 8, 0, false},
      {20, 30, 0, false, false, 30, 20, 16, 4, false},
  };
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.limit) + "/" + std::to_string(c.y) + "/" +
                             std::to_string(c.runs) + (c.x ? "/x" : "") +
                             (c.timestamp ? "/ts" : "");
    SCOPED_TRACE(name);
    const auto request = request_of(c.y, c.runs, c.x, c.timestamp);
    ASSERT_EQ(chart_series_cost(request), c.cost);
    TestLoop loop;
    Admission a(c.limit);
    auto permits = loop.run(admit_chart(a.admission, c.cost));
    if (c.refused) {
      ASSERT_FALSE(permits);
      EXPECT_EQ(permits.error().code, nolt::StatusCode::invalid_argument);
      EXPECT_EQ(permits.error().message,
                "chart requires 129 raw-series reads; maximum per chart is 128");
      EXPECT_EQ(
          a.metrics
              .counter("vadr2_chart_admission_rejections_total", {{"reason", "request_too_wide"}})
              .value(),
          1u);
      EXPECT_EQ(a.waiters(), 0);
      EXPECT_EQ(a.grants(), 0u);
      continue;
    }
    ASSERT_TRUE(permits);
    EXPECT_EQ((*permits)->held(), c.permits);
    EXPECT_EQ((*permits)->floor(), c.floor);
    EXPECT_EQ(a.inflight(), static_cast<double>(c.cost)) << "the gauge takes every series";
    std::vector<nolt::async::Permit> lent;
    while (auto one = (*permits)->lend_refresh_permit()) lent.push_back(std::move(*one));
    EXPECT_EQ(lent.size(), c.lendable);
    EXPECT_EQ(a.inflight(), static_cast<double>(c.cost)) << "lending leaves the gauge";
    EXPECT_EQ(a.grants(), 1u);
    permits->reset();
    EXPECT_EQ(a.inflight(), 0);
    EXPECT_EQ(a.admission.semaphore().available(), c.limit - lent.size())
        << "lent permits stay out until their refresh ends";
    lent.clear();
    EXPECT_EQ(a.admission.semaphore().available(), c.limit);
  }
}

TEST(ChartAdmission, WaitingWideChartHoldsBackALaterSmallOne) {
  TestLoop loop;
  Admission a(32);
  auto first = loop.run(admit_chart(a.admission, 10));
  ASSERT_TRUE(first);
  auto wide = loop.spawn(admit_chart(a.admission, 40));
  loop.settle();
  auto small = loop.spawn(admit_chart(a.admission, 1));
  loop.settle();
  EXPECT_EQ(a.waiters(), 2);
  EXPECT_FALSE(small.finished()) << "the small chart overtook the waiting wide one";
  first->reset();
  auto wide_r = loop.outcome(std::move(wide));
  ASSERT_TRUE(wide_r && *wide_r && **wide_r);
  EXPECT_EQ((***wide_r)->held(), 32u);
  EXPECT_EQ(a.inflight(), 40);
  EXPECT_EQ(a.waiters(), 1);
  EXPECT_FALSE(small.finished());
  (**wide_r)->reset();
  auto small_r = loop.outcome(std::move(small));
  ASSERT_TRUE(small_r && *small_r && **small_r);
  EXPECT_EQ(a.waiters(), 0);
  EXPECT_EQ(a.grants(), 3u);
}

TEST(ChartAdmission, AbandonedWaitTakesNothing) {
  TestLoop loop;
  Admission a(4);
  auto holder = loop.run(admit_chart(a.admission, 4));
  ASSERT_TRUE(holder);
  auto waiting =
      loop.spawn(nolt::async::with_deadline(a.clock_storage, 1s, admit_chart(a.admission, 2)));
  loop.settle();
  EXPECT_EQ(a.waiters(), 1);
  a.clock_storage.advance(1s);
  auto r = loop.outcome(std::move(waiting));
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE(**r) << "the wait was not abandoned";
  EXPECT_EQ(a.waiters(), 0) << "an abandoned waiter stays counted";
  EXPECT_EQ(a.grants(), 1u) << "only grants are recorded";
  holder->reset();
  EXPECT_EQ(a.admission.semaphore().available(), 4u);
}

TEST(ChartAdmission, ClosedSemaphoreAnswersUnavailable) {
  TestLoop loop;
  Admission a(2);
  a.admission.semaphore().close();
  auto r = loop.run(admit_chart(a.admission, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, nolt::StatusCode::unavailable);
  EXPECT_EQ(r.error().message, "chart scheduler shutting down");
  EXPECT_EQ(a.waiters(), 0);
}

// A chart admitted whose series read never ends: at 45 s it is abandoned and everything it held
// goes back.
asio::awaitable<nolt::StatusResult<nolt::ChartResponse>> never_ending_chart(
    ChartAdmission& admission, std::shared_ptr<nolt::async::Semaphore> stuck) {
  auto permits = co_await admit_chart(admission, 3);
  if (!permits) co_return std::unexpected(permits.error());
  auto never = co_await stuck->acquire(1);
  co_return nolt::ChartResponse{};
}

TEST(ChartAdmission, DeadlineAbandonsAChartStuckInALookup) {
  TestLoop loop;
  Admission a(8);
  auto stuck = nolt::async::Semaphore::create(0);
  auto chart = loop.spawn(with_chart_deadline(a.admission, never_ending_chart(a.admission, stuck)));
  loop.settle();
  EXPECT_EQ(a.inflight(), 3);
  a.clock_storage.advance(44999ms);
  loop.settle();
  EXPECT_FALSE(chart.finished());
  a.clock_storage.advance(1ms);
  auto r = loop.outcome(std::move(chart));
  ASSERT_TRUE(r && *r);
  ASSERT_FALSE(**r);
  EXPECT_EQ((*r)->error().code, nolt::StatusCode::deadline_exceeded);
  EXPECT_EQ((*r)->error().message, "chart query exceeded its 45000ms server deadline");
  EXPECT_EQ(
      a.metrics.counter("vadr2_chart_admission_rejections_total", {{"reason", "deadline"}}).value(),
      1u);
  EXPECT_EQ(a.inflight(), 0);
  EXPECT_EQ(a.admission.semaphore().available(), 8u);
}

TEST(ChartAdmission, FirstChartThenEvery67thIsAudited) {
  Admission a(1);
  std::vector<int> audited;
  for (int i = 0; i < 140; ++i) {
    if (a.admission.next_chart_audited()) audited.push_back(i);
  }
  EXPECT_EQ(audited, (std::vector<int>{0, 67, 134}));
}

TEST(ChartAdmission, EmptyChartTouchesNothing) {
  TestLoop loop;
  Admission a(1);
  QueryStores stores;  // no locks, pool or store: reaching any of them would crash
  stores.chart_admission = std::shared_ptr<ChartAdmission>(std::shared_ptr<void>(), &a.admission);
  nolt::ChartRequest request;
  request.mutable_x_series()->set_metric_name("x");
  auto r = loop.run(query_chart(stores, request));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ByteSizeLong(), 0u);
  EXPECT_EQ(a.grants(), 0u);
  EXPECT_TRUE(a.admission.next_chart_audited()) << "the chart counter moved";
}

TEST(ChartAdmission, RequestedSeriesIndex) {
  auto request = request_of(5, 2, true, false);
  request.mutable_y_series(1)->set_project_id("p9");
  auto reads = index_requested_series(request);
  ASSERT_TRUE(reads);
  ASSERT_EQ(reads->runs.size(), 2u);
  EXPECT_EQ(reads->runs[0], (RunKey{"p1", "run-0"}));
  EXPECT_EQ(reads->runs[1], (RunKey{"p9", "run-1"})) << "the project of the first occurrence";
  EXPECT_EQ(reads->x_series.metric_name(), "epoch");
  EXPECT_FALSE(index_requested_series(request_of(5, 2, true, true)));
  EXPECT_FALSE(index_requested_series(request_of(5, 2, false, false)));
}

TEST(ChartAdmission, Setting) {
  struct Case {
    const char* value;
    std::string error;  // empty: accepted
    std::uint64_t limit;
  };
  const Case cases[] = {
      {nullptr, "", 32},
      {"1", "", 1},
      {"4294967295", "", 4294967295},
      {"0", "invalid nolt chart-admission environment", 0},
      {"4294967296", "invalid nolt chart-admission environment", 0},
      {"ten", "invalid nolt chart-admission environment", 0},
  };
  for (const auto& c : cases) {
    nolt::testing::ScopedEnv env({{"NOLT_CHART_INFLIGHT_SERIES",
                                   c.value ? std::optional<std::string>(c.value) : std::nullopt}});
    auto admission = configure_chart_admission();
    if (c.error.empty()) {
      ASSERT_TRUE(admission) << admission.error().to_string();
      EXPECT_EQ((*admission)->limit(), c.limit);
      EXPECT_EQ(nolt::metrics::registry().gauge("vadr2_chart_inflight_series_limit").value(),
                static_cast<double>(c.limit));
    } else {
      ASSERT_FALSE(admission) << (c.value ? c.value : "");
      EXPECT_TRUE(admission.error().to_string().starts_with(c.error))
          << admission.error().to_string();
      EXPECT_NE(admission.error().to_string().find("NOLT_CHART_INFLIGHT_SERIES"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace nolt_server::query
