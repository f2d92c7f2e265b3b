/*
 * Checks what a broadcast receiver is told: the items still kept, a count of those it missed, and
 * the close once the last sender is gone. The tests close a channel by moving its sender into a
 * local of an inner scope, and drain() then collects results up to the closed error. Most of them
 * send from the test body and run receivers on a TestLoop, so the order is fixed. The stress test
 * uses a multi-threaded Runtime instead and checks totals and per-sender order.
 */
#include "common/async/broadcast.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/clock.h"
#include "common/async/deadline.h"
#include "common/async/runtime.h"
#include "common/async/tests/deadline_race.h"
#include "common/async/tests/test_loop.h"

namespace nolt::async {
namespace {

using namespace std::chrono_literals;
using testing::TestLoop;
using Got = std::expected<int, BroadcastError>;

const Got kClosed = std::unexpected(BroadcastError{BroadcastError::closed});
Got lagged(std::uint64_t n) {
  return std::unexpected(BroadcastError{BroadcastError::lagged, n});
}

// Everything a receiver gets until the channel closes.
asio::awaitable<std::vector<Got>> drain(BroadcastReceiver<int>& rx) {
  // The closed error is stored as the last element, so expected lists end with kClosed. Senders
  // must be gone or due to go, since otherwise the loop keeps waiting in recv().
  std::vector<Got> got;
  do {
    got.push_back(co_await rx.recv());
  } while (got.back() != kClosed);
  co_return got;
}

// The lag is the number sent less the capacity: with capacity 4 and 10 items, 0 to 5 are
// displaced, so the receiver gets lagged(6), then 6 to 9, then closed.
TEST(Broadcast, SlowReceiverGetsALagReportThenTheOldestKeptItem) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::vector<Got> received;  // after the sender is gone
  };
  const Case cases[] = {
      {4, 4, {0, 1, 2, 3, kClosed}},
      {4, 5, {lagged(1), 1, 2, 3, 4, kClosed}},
      {4, 10, {lagged(6), 6, 7, 8, 9, kClosed}},
      {1, 3, {lagged(2), 2, kClosed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", sent " << c.sent);
    TestLoop loop;
    auto [tx, rx] = broadcast_channel<int>(c.capacity);
    // Nothing receives during this loop, so sends beyond the capacity displace the oldest items.
    // The return value 1 counts the single subscriber, even when that subscriber is lagging.
    for (int i = 0; i < c.sent; ++i) EXPECT_EQ(tx.send(i), 1u);
    { auto gone = std::move(tx); }
    EXPECT_EQ(loop.run(drain(rx)), c.received);
  }
}

TEST(Broadcast, ReceiverGetsOnlyItemsSentAfterItSubscribed) {
  TestLoop loop;
  auto [tx, first] = broadcast_channel<int>(8);
  { auto gone = std::move(first); }
  EXPECT_EQ(tx.send(1), 0u) << "an item sent with nobody subscribed was kept";
  auto rx = tx.subscribe();
  tx.send(2);
  auto other = tx;  // a second sender keeps the channel open
  { auto gone = std::move(tx); }
  other.send(3);
  { auto gone = std::move(other); }
  EXPECT_EQ(loop.run(drain(rx)), (std::vector<Got>{2, 3, kClosed}));
}

TEST(Broadcast, WaitingReceiverWakesOnSend) {
  TestLoop loop;
  auto [tx, rx] = broadcast_channel<std::string>(2);
  auto waiting = loop.spawn(rx.recv());
  loop.settle();
  EXPECT_FALSE(waiting.finished());
  tx.send("v1");
  // The outcome has layers: r says the task finished, *r that it was not lost, and **r is what
  // recv() returned. Comparing that with "v1" also requires it to hold an item.
  auto r = loop.outcome(std::move(waiting));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, "v1");
}

// A receive abandoned after the item arrived but before it was taken leaves the item in place.
TEST(Broadcast, AbandonedReceiveTakesNoItem) {
  TestLoop loop;
  auto [tx, rx] = broadcast_channel<int>(2);
  testing::DeadlineRace late(loop, rx.recv());
  // The deadline fires first and the send follows before the loop runs again, so both are pending
  // when the receiver wakes. The item must still be there for the next recv().
  EXPECT_TRUE(late.times_out_despite([&] { tx.send(7); }));
  EXPECT_EQ(loop.run(rx.recv()), 7);
}

// Senders on many threads, receivers on others: each receiver accounts for every item sent after
// it subscribed, as an item or in a lag report, and sees each sender's items in order.
TEST(BroadcastStress, EveryItemIsReceivedOrReportedMissed) {
  constexpr int kSenders = 4, kItems = 500, kReceivers = 3;
  auto rt = Runtime::start({.worker_threads = 4});
  ASSERT_TRUE(rt);
  auto [tx, first] = broadcast_channel<int>(16);
  std::vector<JoinHandle<void>> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    // The receiver is passed as a parameter, so it lives in the coroutine frame. A capture would
    // live in the temporary lambda, which is gone before the task ends. Subscribing here, before a
    // sender starts, entitles the task to all 2000 items.
    receivers.push_back((*rt)->spawn([](BroadcastReceiver<int> rx) -> asio::awaitable<void> {
      std::vector<int> last(kSenders, -1);
      std::uint64_t accounted = 0;
      for (;;) {
        auto got = co_await rx.recv();
        if (!got && got.error().kind == BroadcastError::closed) break;
        if (!got) {
          // A lag report counts towards the total just as items do: 1990 items received plus
          // reports adding up to 10 make the expected 2000.
          accounted += got.error().missed;
          continue;
        }
        ++accounted;
        // Items are encoded as sender * 500 + sequence, so 1203 is sender 2, sequence 203. Gaps in
        // a sequence are fine after a lag, but it must keep rising; last starts at -1 so that 0
        // passes.
        int sender = *got / kItems, seq = *got % kItems;
        EXPECT_GT(seq, last[sender]) << "sender " << sender << " out of order";
        last[sender] = seq;
      }
      EXPECT_EQ(accounted, static_cast<std::uint64_t>(kSenders * kItems));
    }(tx.subscribe())));
  }
  { auto gone = std::move(first); }
  std::vector<JoinHandle<void>> senders;
  for (int s = 0; s < kSenders; ++s) {
    // The task owns a copy of the sender. The channel closes, and the receivers leave their loops,
    // once these copies and the original dropped below are gone.
    senders.push_back((*rt)->spawn([](BroadcastSender<int> tx, int s) -> asio::awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        tx.send(s * kItems + i);
        if (i % 8 == 0) co_await asio::post(asio::use_awaitable);
      }
    }(tx, s)));
  }
  { auto gone = std::move(tx); }
  (*rt)->block_on([&]() -> asio::awaitable<void> {
    for (auto& t : senders) EXPECT_TRUE(co_await std::move(t).join());
    for (auto& t : receivers) EXPECT_TRUE(co_await std::move(t).join());
  }());
}

}  // namespace
}  // namespace nolt::async
