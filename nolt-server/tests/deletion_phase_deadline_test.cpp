// The reaper's named deadlines and its small pure rules: limit texts, the expiry and failure
// chains, the tie between a finished operation and its timer, the gate shares, the project
// groups and the disk headroom rule.
#include <gtest/gtest.h>

#include <limits>

#include "common/async/notify.h"
#include "common/async/tests/test_loop.h"
#include "nolt-server/src/deletion/phase_deadline.h"
#include "nolt-server/src/deletion/project_purge.h"
#include "nolt-server/src/deletion/purge_pass.h"

namespace nolt_server::deletion {
namespace {

using namespace std::chrono_literals;
using nolt::testing::TestLoop;

// The text uses the largest unit, up to seconds, in which the limit is at least 1, and drops
// trailing zeros: 1500ms gives "1.5s", 250ms stays "250ms". Seconds are not turned into minutes,
// nothing is rounded (39999999999ns keeps nine decimals), and a negative limit reads as zero.
TEST(PhaseDeadline, LimitTexts) {
  struct Case {
    Duration limit;
    const char* text;
  } cases[] = {
      {30s, "30s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {1860s, "1860s"},
      {500ms, "500ms"},
      {60s, "60s"},
      {1s, "1s"},
      {1001ms, "1.001s"},
      {39999999999ns, "39.999999999s"},
      {1500us, "1.5ms"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {7ns, "7ns"},
      {Duration::zero(), "0ns"},
      {-5s, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.limit), c.text);
}

// Takes the Notify by reference, so it must outlive the coroutine; the answer is moved or copied
// into the frame.
asio::awaitable<nolt::Result<int>> wait_then(nolt::async::Notify& n, nolt::Result<int> answer) {
  co_await n.wait();
  co_return answer;
}

TEST(PhaseDeadline, ExpiryDropsTheOperationWithTheNamedText) {
  TestLoop loop;
  nolt::async::ManualClock clock;
  nolt::async::Notify never;
  auto bounded =
      loop.spawn(with_phase_deadline(clock, 30s, "loading purge candidates", wait_then(never, 1)));
  // Lets the task start and register its timer before the clock moves; otherwise the 30s would
  // count from a later time.
  loop.settle();
  clock.advance(29999ms);
  loop.settle();
  EXPECT_FALSE(bounded.finished());
  // 29999ms plus 1ms reaches the limit exactly, so the deadline fires at 30s and not after it.
  clock.advance(1ms);
  auto r = loop.outcome(std::move(bounded));
  // r and *r cover the task's own end, and **r is the Result that the deadline wrapper returned.
  ASSERT_TRUE(r && *r);
  ASSERT_FALSE(**r);
  EXPECT_EQ((*r)->error().to_string(), "timed out after 30s while loading purge candidates");
  EXPECT_EQ((*r)->error().kind(), nolt::ErrorKind::timeout);
  // No timer may stay behind on the clock once the call is over.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(PhaseDeadline, FailureInTimeCarriesTheNameAsContext) {
  TestLoop loop;
  nolt::async::ManualClock clock;
  nolt::async::Notify go;
  // The cause has the timeout kind on purpose of the check below: the clock never moves here, so
  // that kind can come from the cause alone.
  nolt::Error inner("connection reset", nolt::ErrorKind::timeout);
  nolt::Result<int> failed = std::unexpected(std::move(inner).context("reading the claim"));
  auto op = wait_then(go, std::move(failed));
  auto bounded =
      loop.spawn(with_phase_deadline(clock, 30s, "claiming expired runs", std::move(op)));
  loop.settle();
  go.notify_one();
  auto r = loop.outcome(std::move(bounded));
  ASSERT_TRUE(r && *r);
  ASSERT_FALSE(**r);
  EXPECT_EQ((*r)->error().to_string(),
            "claiming expired runs: reading the claim: connection reset");
  // Three links: the phase name, the inner context and the cause.
  EXPECT_EQ((*r)->error().chain().size(), 3u);
  EXPECT_EQ((*r)->error().kind(), nolt::ErrorKind::timeout) << "the cause's kind is kept";
}

asio::awaitable<int> sleep_then(const nolt::async::Clock& clock, Duration d, int v) {
  co_await clock.sleep_for(d);
  co_return v;
}

TEST(PhaseDeadline, AFinishedOperationWinsTheTie) {
  TestLoop loop;
  nolt::async::ManualClock clock;
  // With a zero limit and a zero sleep both sides are due at once, and the operation's value must
  // win.
  EXPECT_EQ(loop.run(with_phase_deadline(clock, Duration::zero(), "x", sleep_then(clock, 0s, 4))),
            4);
  // One jump of 10s makes the sleep and the deadline due together. The operation returns a plain
  // int, which the wrapper delivers inside a Result.
  auto bounded = loop.spawn(with_phase_deadline(clock, 10s, "x", sleep_then(clock, 10s, 9)));
  loop.settle();
  clock.advance(10s);
  auto r = loop.outcome(std::move(bounded));
  ASSERT_TRUE(r && *r && **r);
  EXPECT_EQ(***r, 9);
}

// Each share is the time left divided by the number of groups, capped by the last argument: 90s /
// 3 = 30s, while 90s / 1 is cut to 60s. The last case shows that the quotient is not cut to whole
// seconds.
TEST(PurgeRules, GateShares) {
  EXPECT_EQ(gate_limit(90s, 3, 60s), 30s);
  EXPECT_EQ(gate_limit(90s, 1, 60s), 60s);
  EXPECT_EQ(gate_limit(120s, 2, 60s), 60s);
  EXPECT_EQ(gate_limit(100s, 3, 60s), Duration(100s) / 3);
}

// Groups come out as b, a, c, the order of their first key, and run "2" stays ahead of "1":
// nothing is sorted.
TEST(PurgeRules, GroupsKeepFirstAppearanceAndInputOrder) {
  std::vector<RunKey> keys = {{"b", "2"}, {"a", "9"}, {"b", "1"}, {"c", "0"}, {"a", "1"}};
  auto groups = group_runs_by_project(keys);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0], (std::vector<RunKey>{{"b", "2"}, {"b", "1"}}));
  EXPECT_EQ(groups[1], (std::vector<RunKey>{{"a", "9"}, {"a", "1"}}));
  EXPECT_EQ(groups[2], (std::vector<RunKey>{{"c", "0"}}));
  EXPECT_TRUE(group_runs_by_project({}).empty());
}

// The rule is twice the input plus a fixed 10737418240, so 5 gives 10737418250. Twice 2^63 no
// longer fits in 64 bits; a wrapped sum would ask for far too little space, so the result stays at
// the maximum.
TEST(PurgeRules, HeadroomSaturates) {
  EXPECT_EQ(required_headroom(0), 10737418240u);
  EXPECT_EQ(required_headroom(5), 10737418250u);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(required_headroom(std::uint64_t{1} << 63), max);
  EXPECT_EQ(required_headroom(max - 10), max);
}

}  // namespace
}  // namespace nolt_server::deletion
