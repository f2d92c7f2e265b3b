#include "nolt-server/src/local/activity.h"

#include <gtest/gtest.h>

namespace nolt_server {
namespace {

using namespace std::chrono_literals;

// A hand-driven monotonic clock.
struct FakeClock {
  local::MonotonicTime now{std::chrono::hours(1)};
  local::MonotonicClock fn() {
    return [this] { return now; };
  }
};

class ActivityTest : public ::testing::Test {
 protected:
  FakeClock clock;
  local::ActivityTrackerRef tracker = local::new_activity_tracker(true, clock.fn());
  local::ActivityTrackerRef hosted = local::new_activity_tracker(false, clock.fn());
};

TEST_F(ActivityTest, FreshSnapshot) {
  clock.now += 3ms;
  local::ActivitySnapshot s = tracker->activity_snapshot();
  EXPECT_EQ(s.keepalive_idle_ms, 3u);
  EXPECT_EQ(s.last_committed_ingest_ago_ms, std::nullopt);
  EXPECT_EQ(s.reconnect_grace_remaining_ms, 0u);
  EXPECT_EQ(s.frontend_connections, 0u);
  EXPECT_EQ(s.in_flight_work, 0u);
  EXPECT_TRUE(s.hold_ids.empty());
}

TEST_F(ActivityTest, KeepaliveAndIngest) {
  clock.now += 5s;
  tracker->record_committed_ingest();
  clock.now += 1500us;  // sub-millisecond parts are dropped
  local::ActivitySnapshot s = tracker->activity_snapshot();
  EXPECT_EQ(s.keepalive_idle_ms, 1u);
  EXPECT_EQ(s.last_committed_ingest_ago_ms, 1u);

  clock.now += 2s;
  tracker->touch_activity();
  clock.now += 10ms;
  s = tracker->activity_snapshot();
  EXPECT_EQ(s.keepalive_idle_ms, 10u);
  EXPECT_EQ(s.last_committed_ingest_ago_ms, 2011u);
}

TEST_F(ActivityTest, WorkGuardsCountInFlightWork) {
  {
    auto a = tracker->begin_work();
    auto b = tracker->begin_work();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(tracker->activity_snapshot().in_flight_work, 2u);
    auto moved = std::move(*a);
    a.reset();  // a moved-from guard ends nothing
    EXPECT_EQ(tracker->activity_snapshot().in_flight_work, 2u);
  }
  EXPECT_EQ(tracker->activity_snapshot().in_flight_work, 0u);
  EXPECT_EQ(tracker->activity_snapshot().keepalive_idle_ms, 0u) << "work never touches the keepalive";
}

TEST_F(ActivityTest, HoldIds) {
  struct Case {
    std::optional<std::string> id;
    bool recorded;
  };
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"a", true},
      {std::string(64, 'Z'), true},
      {std::string(65, 'Z'), false},
      {"", false},
      {"a:b", false},
      {"a_b", false},
      {"caf\xc3\xa9", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    clock.now += 1s;
    size_t before = tracker->activity_snapshot().hold_ids.size();
    tracker->touch_with_hold_id(c.id);
    local::ActivitySnapshot s = tracker->activity_snapshot();
    EXPECT_EQ(s.hold_ids.size(), before + (c.recorded ? 1 : 0)) << c.id.value_or("(none)");
    EXPECT_EQ(s.keepalive_idle_ms, 0u) << "the keepalive is touched either way";
  }
}

TEST_F(ActivityTest, HoldIdsAreDistinctAndBounded) {
  tracker->touch_with_hold_id("first");
  tracker->touch_with_hold_id("second");
  tracker->touch_with_hold_id("first");
  EXPECT_EQ(tracker->activity_snapshot().hold_ids, (std::vector<std::string>{"first", "second"}));

  for (int i = 0; i < 255; ++i) tracker->touch_with_hold_id("id-" + std::to_string(i));
  auto ids = tracker->activity_snapshot().hold_ids;
  ASSERT_EQ(ids.size(), 256u);
  EXPECT_EQ(ids.front(), "second");
  EXPECT_EQ(ids.back(), "id-254");
  EXPECT_EQ(tracker->activity_snapshot().hold_ids, ids) << "a snapshot does not empty the list";
}

TEST_F(ActivityTest, ReconnectGraceAfterLastConnectionCloses) {
  auto first = std::make_optional(tracker->frontend_connected());
  auto second = std::make_optional(tracker->frontend_connected());
  EXPECT_EQ(tracker->activity_snapshot().frontend_connections, 2u);
  first.reset();
  EXPECT_EQ(tracker->activity_snapshot().reconnect_grace_remaining_ms, 0u);
  second.reset();
  EXPECT_EQ(tracker->activity_snapshot().reconnect_grace_remaining_ms, 10000u);
  clock.now += 4s;
  EXPECT_EQ(tracker->activity_snapshot().reconnect_grace_remaining_ms, 6000u);
  auto third = tracker->frontend_connected();
  EXPECT_EQ(tracker->activity_snapshot().reconnect_grace_remaining_ms, 0u);
  clock.now += 30s;
  EXPECT_EQ(tracker->activity_snapshot().reconnect_grace_remaining_ms, 0u);
}

TEST_F(ActivityTest, PageGraceExtendsAndConnectionsClearIt) {
  local::MonotonicTime t = clock.now;
  tracker->dashboard_page_served();
  EXPECT_EQ(tracker->activity_snapshot().reconnect_grace_remaining_ms, 60000u);
  clock.now = t + 30s;
  tracker->dashboard_page_served();
  EXPECT_EQ(tracker->activity_snapshot().reconnect_grace_remaining_ms, 60000u);  // t + 90 s
  {
    auto ws = tracker->frontend_connected();
    EXPECT_EQ(tracker->activity_snapshot().reconnect_grace_remaining_ms, 0u);
    clock.now = t + 40s;
  }
  EXPECT_EQ(tracker->activity_snapshot().reconnect_grace_remaining_ms, 10000u);  // t + 50 s
  clock.now = t + 51s;
  EXPECT_EQ(tracker->activity_snapshot().reconnect_grace_remaining_ms, 0u);
}

TEST_F(ActivityTest, ClosingKeepsALaterPageDeadline) {
  {
    auto ws = tracker->frontend_connected();
    tracker->dashboard_page_served();  // a page reload while the socket is still open
  }
  EXPECT_EQ(tracker->activity_snapshot().reconnect_grace_remaining_ms, 60000u);
}

TEST_F(ActivityTest, DisabledTrackerIgnoresGatedOperations) {
  clock.now += 7s;
  EXPECT_FALSE(hosted->begin_work().has_value());
  hosted->touch_activity();
  hosted->record_committed_ingest();
  hosted->touch_with_hold_id("abc");
  hosted->dashboard_page_served();
  local::ActivitySnapshot s = hosted->activity_snapshot();
  EXPECT_EQ(s.keepalive_idle_ms, 7000u);
  EXPECT_EQ(s.last_committed_ingest_ago_ms, std::nullopt);
  EXPECT_TRUE(s.hold_ids.empty());
  EXPECT_EQ(s.reconnect_grace_remaining_ms, 0u);
  EXPECT_EQ(s.in_flight_work, 0u);
  {
    auto ws = hosted->frontend_connected();  // not gated
    EXPECT_EQ(hosted->activity_snapshot().frontend_connections, 1u);
  }
  EXPECT_EQ(hosted->activity_snapshot().frontend_connections, 0u);
}

}  // namespace
}  // namespace nolt_server
