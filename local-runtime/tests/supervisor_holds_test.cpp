// The pure rules of the supervisor loop: fair selection, holds, the clock-jump rule and the
// idle-shutdown decision, each as a table.
#include <gtest/gtest.h>

#include "local-runtime/src/supervisor/event_loop.h"
#include "local-runtime/src/supervisor/holds.h"

namespace nolt_local {
namespace {

using namespace std::chrono_literals;
using Activity = nolt::local::v1::GetActivityResponse;
using Instant = nolt::async::Clock::time_point;

// Both ids are in lower case with hyphens, the form used in hold names, so they can be compared
// with the map's keys as text.
constexpr std::string_view kInit = "0b7f1c2e-8d3a-4c5b-9e6f-112233445566";
constexpr std::string_view kOpen = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

TEST(SupervisorSelect, StartsAtTheGivenSourceAndWraps) {
  struct Case {
    // The index is the source's place in the round: 0 is sigterm, 1 control, 2 tick, 4
    // clickhouse_exit and 5 postgresql_exit.
    std::array<bool, 6> ready;
    size_t start;
    std::optional<supervisor::SupervisorEvent> expected;
  };
  using E = supervisor::SupervisorEvent;
  // The search runs from start upwards and wraps after 5. With 1 and 4 ready and start 2, it
  // passes 2 and 3 and takes 4; with only 1 ready and start 5, it passes 5 and 0 and takes 1.
  const std::vector<Case> cases = {
      {{false, false, false, false, false, false}, 3, std::nullopt},
      {{true, true, true, true, true, true}, 0, E::sigterm},
      {{true, true, true, true, true, true}, 4, E::clickhouse_exit},
      {{false, true, false, false, false, false}, 5, E::control},
      {{false, true, true, false, false, false}, 2, E::tick},
      {{false, true, false, false, true, false}, 2, E::clickhouse_exit},
      {{true, false, false, false, false, false}, 1, E::sigterm},
      {{false, false, false, false, false, true}, 0, E::postgresql_exit},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supervisor::select_supervisor_event(c.ready, c.start), c.expected)
        << "start " << c.start;
  }
  // Every ready source is taken from exactly the starts that reach it first.
  std::array<bool, 6> two = {false, true, false, false, true, false};
  std::map<E, int> taken;
  // Starts 5, 0 and 1 reach control first, and starts 2, 3 and 4 reach clickhouse_exit, hence
  // three each. The dereference relies on at least one source being ready.
  for (size_t s = 0; s < 6; ++s) ++taken[*supervisor::select_supervisor_event(two, s)];
  EXPECT_EQ(taken[E::control], 3);
  EXPECT_EQ(taken[E::clickhouse_exit], 3);
}

TEST(SupervisorHolds, OneHoldPerEnsure) {
  struct Case {
    std::string name;
    std::optional<std::string_view> init, open;
    std::string hold;
    std::chrono::milliseconds duration;
  };
  // An init hold is named by the bare id, an open hold carries the prefix "open:", and a request
  // without ids shares the one name "ensure". The durations are those of default-built
  // SupervisorTimings.
  const std::vector<Case> cases = {
      {"both ids: init wins", kInit, kOpen, std::string(kInit), 120s},
      {"open only", std::nullopt, kOpen, "open:" + std::string(kOpen), 120s},
      {"neither", std::nullopt, std::nullopt, "ensure", 10s},
  };
  const Instant now{std::chrono::hours(5)};
  for (const auto& c : cases) {
    supervisor::ControlRequest r{"bearer", "ensure", std::nullopt, std::nullopt};
    if (c.init) r.init_hold_id = parse_uuid(*c.init);
    if (c.open) r.open_hold_id = parse_uuid(*c.open);
    supervisor::SupervisorHolds holds;
    // The map is new for each case, so a size of 1 proves that a request with both ids does not
    // add a second hold.
    add_request_hold(holds, r, now, supervisor::SupervisorTimings{});
    ASSERT_EQ(holds.size(), 1u) << c.name;
    EXPECT_EQ(holds.begin()->first, c.hold) << c.name;
    EXPECT_EQ(holds.begin()->second, now + c.duration) << c.name;
  }
}

TEST(SupervisorHolds, ReplacedExpiredAndFulfilled) {
  supervisor::SupervisorHolds holds;
  const Instant t0{std::chrono::hours(1)};
  supervisor::add_hold(holds, std::string(kInit), t0, 120s);
  supervisor::add_hold(holds, "ensure", t0, 10s);
  supervisor::add_hold(holds, "open:" + std::string(kOpen), t0, 120s);
  // A same-named hold is replaced even by an earlier deadline.
  supervisor::add_hold(holds, std::string(kInit), t0, 5s);
  // The first deadline was t0 + 120 s. Keeping the later of the two would leave that value here.
  EXPECT_EQ(holds[std::string(kInit)], t0 + 5s);

  Activity fulfilled;
  fulfilled.add_fulfilled_hold_ids(std::string(kInit));
  // An id that matches no hold must be ignored; the size check below would catch a wrong removal,
  // as "ensure" and the open hold have to remain.
  fulfilled.add_fulfilled_hold_ids("unknown");
  supervisor::remove_fulfilled_holds(holds, fulfilled);
  EXPECT_FALSE(holds.contains(std::string(kInit)));
  EXPECT_EQ(holds.size(), 2u);

  // The "ensure" hold ends at t0 + 10 s, so one millisecond earlier it must still be there.
  supervisor::expire_holds(holds, t0 + 9999ms);
  EXPECT_TRUE(holds.contains("ensure"));
  supervisor::expire_holds(holds, t0 + 10s);  // a deadline at now has ended
  EXPECT_FALSE(holds.contains("ensure"));
  EXPECT_TRUE(holds.contains("open:" + std::string(kOpen)));
}

TEST(SupervisorIdle, EverySignOfUseBlocksShutdown) {
  struct Case {
    std::string name;
    std::function<void(Activity&, supervisor::SupervisorHolds&)> arrange;
    bool due;
  };
  const Instant now{std::chrono::hours(2)};
  // Each arrange function changes one thing in a state that is otherwise due for shutdown, so the
  // expected answer depends on that change alone. The value 1u << 31 is 2147483648 ms, one more
  // than a signed 32-bit integer can hold.
  const std::vector<Case> cases = {
      {"idle for exactly the timeout", [](Activity&, supervisor::SupervisorHolds&) {}, true},
      {"one millisecond short",
       [](Activity& a, supervisor::SupervisorHolds&) { a.set_keepalive_idle_for_ms(3599999); },
       false},
      {"far past the timeout",
       [](Activity& a, supervisor::SupervisorHolds&) { a.set_keepalive_idle_for_ms(1u << 31); },
       true},
      {"a hold after now",
       [&](Activity&, supervisor::SupervisorHolds& h) {
         // The deadline is now + 1 ms, the shortest hold that still blocks at this resolution.
         supervisor::add_hold(h, "ensure", now, 1ms);
       },
       false},
      {"a hold ending at now",
       [&](Activity&, supervisor::SupervisorHolds& h) {
         // A deadline equal to now no longer blocks, the same boundary that expire_holds keeps.
         supervisor::add_hold(h, "ensure", now, 0ms);
       },
       true},
      {"reconnect grace",
       [](Activity& a, supervisor::SupervisorHolds&) {
         a.set_frontend_reconnect_grace_remaining_ms(1);
       },
       false},
      {"one frontend connection",
       [](Activity& a, supervisor::SupervisorHolds&) { a.set_frontend_connections(1); }, false},
      {"work in flight", [](Activity& a, supervisor::SupervisorHolds&) { a.set_in_flight_work(1); },
       false},
      {"bookkeeping draining",
       [](Activity& a, supervisor::SupervisorHolds&) { a.set_ingest_bookkeeping_draining(true); },
       false},
      {"recent ingest plays no part",
       [](Activity& a, supervisor::SupervisorHolds&) { a.set_last_committed_ingest_ago_ms(0); },
       true},
  };
  for (const auto& c : cases) {
    Activity a;
    // The starting state is idle for exactly the 3600 s timeout passed below. The other fields are
    // unset and read as zero or false.
    a.set_keepalive_idle_for_ms(3600000);
    supervisor::SupervisorHolds holds;
    c.arrange(a, holds);
    EXPECT_EQ(supervisor::idle_shutdown_due(a, holds, now, 3600s), c.due) << c.name;
  }
}

TEST(SupervisorClockJump, FourConditions) {
  struct Case {
    // Both values are steps since the previous look at the clocks, not points in time. An empty
    // wall step means that the wall clock moved backwards.
    std::chrono::milliseconds monotonic;
    std::optional<std::chrono::milliseconds> wall;
    bool jumped;
  };
  // Each comparison with the 5 s limit is strict. A wall step of 6001 ms against 1 s is 5001 ms
  // ahead and counts as a jump, while 6 s against 1 s is exactly 5 s ahead and does not.
  const std::vector<Case> cases = {
      {1s, 1s, false},          {5s, 5s, false},  // at the limit
      {5001ms, 5001ms, true},                     // monotonic step beyond it
      {1s, std::nullopt, true},                   // wall clock went back
      {1s, 6s, false},                            // wall ahead by exactly the limit
      {1s, 6001ms, true},                         // wall ahead by more (a resume after sleep)
      {5s, 0ms, false},                           // monotonic ahead by exactly the limit
      {5001ms, 0ms, true},                        // monotonic ahead by more
      {0ms, 0ms, false},
  };
  for (const auto& c : cases) {
    // A wall clock that went back is printed as -1 in the failure message, since it has no step to
    // show.
    EXPECT_EQ(supervisor::clock_jumped(c.monotonic, c.wall, 5s), c.jumped)
        << c.monotonic.count() << " " << (c.wall ? c.wall->count() : -1);
  }
}

}  // namespace
}  // namespace nolt_local
