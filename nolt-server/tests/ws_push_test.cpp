/*
 * Exercises PushState on its own, without a connection or a clock. Changes go in through on_item,
 * lost ones through on_lag, and set_quiet switches pushing off and on. pending tells whether there
 * is something to send and push_due whether it may go out now; take_event returns the merged event
 * and empties the state.
 */
#include "nolt-server/src/websocket/ws_push.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

namespace nolt_server {
namespace {

nolt_server::websocket::RunVersionChange runs(
    std::vector<std::pair<std::string, std::uint64_t>> v) {
  nolt_server::websocket::RunVersionChange c;
  c.run_versions = std::move(v);
  return c;
}

// A protobuf map has no defined iteration order; the std::map copy gives a comparable value and
// readable failures.
std::map<std::string, std::uint64_t> sorted(
    const google::protobuf::Map<std::string, std::uint64_t>& m) {
  return {m.begin(), m.end()};
}

TEST(PushState, MergeKeepsTheLargestVersion) {
  nolt_server::websocket::PushState state;
  state.on_item(runs({{"r1", 5}}));
  // The older version 3 must not replace 5, while r2 at version 0 must still get an entry and not
  // be taken for unset.
  state.on_item(runs({{"r1", 3}, {"r2", 0}}));
  // The same run id announced under two projects shares one entry.
  state.on_item(runs({{"r3", 2}}));
  state.on_item(runs({{"r3", 9}}));
  auto event = state.take_event();
  EXPECT_EQ(sorted(event.run_versions()),
            (std::map<std::string, std::uint64_t>{{"r1", 5}, {"r2", 0}, {"r3", 9}}));
  EXPECT_FALSE(event.resync());
}

TEST(PushState, ItemsWithinOneTickCoalesce) {
  nolt_server::websocket::PushState state;
  EXPECT_FALSE(state.pending());
  state.on_item(runs({{"r", 7}}));
  nolt_server::websocket::RunVersionChange project;
  project.project_versions = {{"p", 4}};
  project.global_version = 12;
  // The repeated "r" must appear once in the event. Its order is left open, so the result is
  // sorted before the comparison.
  project.metrics_changed_runs = {"r", "s", "r"};
  state.on_item(project);
  nolt_server::websocket::RunVersionChange older_global;
  older_global.global_version = 10;
  state.on_item(older_global);
  ASSERT_TRUE(state.push_due());

  auto event = state.take_event();
  EXPECT_EQ(sorted(event.run_versions()), (std::map<std::string, std::uint64_t>{{"r", 7}}));
  EXPECT_EQ(sorted(event.project_versions()), (std::map<std::string, std::uint64_t>{{"p", 4}}));
  EXPECT_EQ(event.global_version(), 12u);
  std::vector<std::string> changed(event.metrics_changed_runs().begin(),
                                   event.metrics_changed_runs().end());
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<std::string>{"r", "s"}));
  EXPECT_FALSE(event.resync());
  EXPECT_FALSE(state.pending()) << "a push empties the state";
}

TEST(PushState, QuietDropsItemsAndEndsInResync) {
  nolt_server::websocket::PushState state;
  // Changes gathered before quiet are lost as well: the final event names neither run and asks for
  // a resync to cover both.
  state.on_item(runs({{"before", 1}}));
  state.set_quiet(true);
  EXPECT_FALSE(state.push_due());
  for (int i = 0; i < 10; ++i) state.on_item(runs({{"during", static_cast<std::uint64_t>(i)}}));
  EXPECT_FALSE(state.push_due());
  state.set_quiet(false);
  ASSERT_TRUE(state.push_due());
  auto event = state.take_event();
  EXPECT_TRUE(event.run_versions().empty());
  EXPECT_TRUE(event.project_versions().empty());
  EXPECT_EQ(event.global_version(), 0u);
  EXPECT_TRUE(event.metrics_changed_runs().empty());
  EXPECT_TRUE(event.resync());
  // 0x28 is the tag of field 5 as a varint and 0x01 is true, so nothing but resync is encoded.
  EXPECT_EQ(event.SerializeAsString(), "\x28\x01");
}

TEST(PushState, QuietFalseWhenNotQuietChangesNothing) {
  nolt_server::websocket::PushState state;
  state.set_quiet(false);
  EXPECT_FALSE(state.pending());
}

TEST(PushState, LagAndResyncItemsAskForResync) {
  nolt_server::websocket::PushState lagged;
  lagged.on_lag();
  // A lag does not block later changes; they travel in the same event as the resync.
  lagged.on_item(runs({{"after", 3}}));
  auto event = lagged.take_event();
  EXPECT_TRUE(event.resync());
  EXPECT_EQ(event.run_versions().at("after"), 3u);

  nolt_server::websocket::PushState quiet_lag;
  quiet_lag.set_quiet(true);
  // Empties the state first, so that the pending seen below can only come from on_lag. It is
  // remembered while quiet but not due.
  quiet_lag.take_event();
  quiet_lag.on_lag();
  EXPECT_TRUE(quiet_lag.pending());
  EXPECT_FALSE(quiet_lag.push_due());

  nolt_server::websocket::PushState resync_item;
  nolt_server::websocket::RunVersionChange only_resync;
  only_resync.resync = true;
  resync_item.on_item(only_resync);
  EXPECT_EQ(resync_item.take_event().SerializeAsString(), "\x28\x01");
}

}  // namespace
}  // namespace nolt_server
