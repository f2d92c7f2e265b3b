/*
 * Exercises a bounded channel with many senders and one receiver: delivery order, waiting for
 * room, sends that never wait, and what one side sees once the other is dropped. The
 * single-threaded tests run coroutines on a TestLoop, where a spawn followed by settle() parks a
 * wait before the next step and so fixes the order of arrival. An end is dropped by moving it into
 * a local that dies at the closing brace. The stress tests repeat the checks on a four-worker
 * Runtime, with the sender and its sequence number packed into each int so the receiver can check
 * order per sender.
 */
#include "common/async/mpsc.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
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

// Ends when recv() yields no value, which takes an empty queue and no senders left. Callers
// therefore drop their own senders first; with one alive the loop would wait for more. The
// receiver is taken by reference and must outlive the coroutine.
asio::awaitable<std::vector<int>> drain(MpscReceiver<int>& rx) {
  std::vector<int> got;
  while (auto item = co_await rx.recv()) got.push_back(*item);
  co_return got;
}

// A channel of one slot, taken by `queued`, with a send of each of `waiting` parked behind it in
// that order. The receiver can be dropped.
template <typename T>
struct FullQueue {
  FullQueue(TestLoop& loop, T queued, std::vector<T> waiting_items) {
    auto [sender, receiver] = mpsc_channel<T>(1);
    tx.emplace(std::move(sender));
    rx = std::make_unique<MpscReceiver<T>>(std::move(receiver));
    // The only slot is free here, so this send completes without a receiver taking part.
    EXPECT_TRUE(loop.run(tx->send(std::move(queued))));
    for (T& item : waiting_items) {
      waiting.push_back(loop.spawn(tx->send(std::move(item))));
      // Lets this send reach its wait before the next one is spawned; without it the order of the
      // waiters would rest on how the loop schedules fresh tasks.
      loop.settle();
    }
  }
  std::optional<MpscSender<T>> tx;  // reset() drops the last sender
  std::unique_ptr<MpscReceiver<T>> rx;
  std::vector<JoinHandle<std::expected<void, ReceiverGone<T>>>> waiting;
};

TEST(Mpsc, ReceiverSeesTheEndOnlyAfterTheQueuedItems) {
  TestLoop loop;
  auto [tx, rx] = mpsc_channel<int>(4);
  auto other = tx;
  // The three sends of this test fit into four slots, so none of them needs the receiver to run.
  EXPECT_TRUE(loop.run(tx.send(1)));
  EXPECT_TRUE(loop.run(other.send(2)));
  { auto gone = std::move(tx); }
  EXPECT_TRUE(loop.run(other.send(3))) << "one sender left keeps the channel open";
  { auto gone = std::move(other); }
  EXPECT_EQ(loop.run(drain(rx)), (std::vector<int>{1, 2, 3}));
}

TEST(Mpsc, SendersWaitingForRoomAreServedInArrivalOrder) {
  TestLoop loop;
  FullQueue<int> q(loop, 0, {1, 2, 3});
  EXPECT_FALSE(q.waiting[0].finished()) << "a send did not wait for room";
  // drain() needs the senders gone to finish. The three parked sends outlive this handle, and
  // their items must still arrive before the end is reported.
  q.tx.reset();
  EXPECT_EQ(loop.run(drain(*q.rx)), (std::vector<int>{0, 1, 2, 3}));
}

TEST(Mpsc, SenderSeesTheReceiverGoneAndGetsItsItemBack) {
  TestLoop loop;
  FullQueue<std::string> q(loop, "queued", {"waiting"});
  q.rx.reset();
  auto r = loop.outcome(std::move(q.waiting[0]));
  // Three layers: r says the task finished, *r that it was not lost, and **r is what send() itself
  // returned.
  ASSERT_TRUE(r && *r);
  ASSERT_FALSE(**r) << "a waiting send succeeded without a receiver";
  EXPECT_EQ((*r)->error().item, "waiting");
  auto later = loop.run(q.tx->send("later"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().item, "later");
}

// Abandoned waits leave the channel as it was: a receive takes no item, a waiting send queues none.
TEST(Mpsc, AbandonedWaitsChangeNothing) {
  TestLoop loop;
  auto [tx, rx] = mpsc_channel<int>(1);
  // The item is sent while the deadline wins against the receive, so 1 has to stay in the queue.
  // It then fills the only slot, which is what makes the send of 2 below wait.
  testing::DeadlineRace receive(loop, rx.recv());
  EXPECT_TRUE(receive.times_out_despite([&] { loop.spawn(tx.send(1)); }));
  testing::DeadlineRace send(loop, tx.send(2));  // the queue is full
  EXPECT_TRUE(send.times_out_despite([] {}));
  { auto gone = std::move(tx); }
  // A receive that had taken the item would leave this empty; a timed-out send that had still
  // queued its own would add a 2.
  EXPECT_EQ(loop.run(drain(rx)), (std::vector<int>{1}));
}

// try_send never waits: it takes a free slot or hands the item back with the reason.
TEST(MpscTrySend, QueuesIntoFreeRoomAndTellsFullFromReceiverGone) {
  TestLoop loop;
  auto channel = mpsc_channel<std::string>(2);
  auto& tx = channel.first;
  // Held by pointer so that reset() can drop the receiver while items are still queued.
  auto rx = std::make_unique<MpscReceiver<std::string>>(std::move(channel.second));
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(tx.try_send("b"));
  auto full = tx.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, TrySendError::full);
  EXPECT_EQ(full.error().item, "c") << "a refused item must come back";

  // Taking "a" leaves one of the two slots free with nobody waiting for it, so "d" gets in and the
  // queue is full again for the check after the drop.
  EXPECT_EQ(loop.run(rx->recv()), "a");
  EXPECT_TRUE(tx.try_send("d")) << "the freed slot was not offered";

  rx.reset();  // the queue is full and the receiver gone: gone wins
  auto gone = tx.try_send("e");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().reason, TrySendError::receiver_gone);
  EXPECT_EQ(gone.error().item, "e");
  EXPECT_NE(try_send_error_text(TrySendError::full),
            try_send_error_text(TrySendError::receiver_gone));
}

// A slot freed while a send() waits belongs to that sender, never to a later try_send.
TEST(MpscTrySend, DoesNotOvertakeAWaitingSender) {
  TestLoop loop;
  FullQueue<int> q(loop, 1, {2});
  auto refused = q.tx->try_send(3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, TrySendError::full);
  EXPECT_EQ(loop.run(q.rx->recv()), 1);
  // No settle() comes between the receive and this call, so the slot must already count as taken
  // by the send of 2 even if that sender's task has not resumed yet.
  EXPECT_FALSE(q.tx->try_send(4)) << "the waiting sender's item holds the freed slot";
  loop.settle();
  EXPECT_TRUE(q.waiting[0].finished());
  q.tx.reset();
  EXPECT_EQ(loop.run(drain(*q.rx)), (std::vector<int>{2}));
}

TEST(MpscTrySend, WakesAParkedReceiver) {
  TestLoop loop;
  auto [tx, rx] = mpsc_channel<int>(1);
  auto receive = loop.spawn(rx.recv());
  // Parks the receive on the empty queue, so the item below has to wake it rather than be found by
  // it.
  loop.settle();
  EXPECT_FALSE(receive.finished());
  EXPECT_TRUE(tx.try_send(7));
  auto got = loop.outcome(std::move(receive));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 7);
}

// try_send from many threads against a receiver on another: each item is either queued and
// received (in its sender's order) or refused as full, never lost or duplicated; then the receiver
// goes away mid-stream and every later try_send says so.
TEST(MpscStress, TrySendFromManyThreadsLosesNothing) {
  // Item s * kItems + i is unique and can be taken apart again: 4321 / 2000 gives sender 2, and
  // 4321 % 2000 gives its item 321.
  constexpr int kSenders = 4, kItems = 2000;
  auto rt = Runtime::start({.worker_threads = 4});
  ASSERT_TRUE(rt);
  auto [tx, rx] = mpsc_channel<int>(16);
  std::atomic<int> accepted = 0, refused = 0;
  std::vector<JoinHandle<void>> senders;
  for (int s = 0; s < kSenders; ++s) {
    // The lambda captures nothing and takes its state as parameters, which are kept in the
    // coroutine frame. Captures would live in the temporary lambda, which is gone before the
    // coroutine ends.
    senders.push_back((*rt)->spawn([](MpscSender<int> tx, int s, std::atomic<int>& accepted,
                                      std::atomic<int>& refused) -> asio::awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        auto r = tx.try_send(s * kItems + i);
        if (r) {
          accepted.fetch_add(1);
        } else {
          EXPECT_EQ(r.error().reason, TrySendError::full);
          refused.fetch_add(1);
        }
        // try_send gives the coroutine no point to suspend at, so a sender would otherwise keep
        // its worker for all 2000 items. Reposting at every 64th lets other tasks on that worker
        // run.
        if (i % 64 == 0)
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }(tx, s, accepted, refused)));
  }
  { auto gone = std::move(tx); }
  auto consume = [](MpscReceiver<int> rx) -> asio::awaitable<int> {
    // Starts below zero so that a sender's item 0 passes the order check.
    std::vector<int> last(kSenders, -1);
    int count = 0;
    while (auto item = co_await rx.recv()) {
      int s = *item / kItems;
      // Greater rather than next, because refused items leave gaps: if 4 and 5 were refused, 6
      // follows 3.
      EXPECT_GT(*item % kItems, last[s]);
      last[s] = *item % kItems;
      ++count;
    }
    co_return count;
  };
  auto received = (*rt)->block_on((*rt)->spawn(consume(std::move(rx))).join());
  ASSERT_TRUE(received);
  (*rt)->block_on([&]() -> asio::awaitable<void> {
    for (auto& t : senders) EXPECT_TRUE(co_await std::move(t).join());
  }());
  // The senders have been joined, so both counters are final. Their sum must be 8000, one outcome
  // per attempt.
  EXPECT_EQ(*received, accepted.load());
  EXPECT_EQ(accepted + refused, kSenders * kItems);

  // The receiver is dropped on a worker while this thread keeps sending, so over 100 rounds the
  // drop can land at different points between the sends.
  for (int i = 0; i < 100; ++i) {
    auto [tx2, rx2] = mpsc_channel<int>(4);
    auto drop = (*rt)->spawn([](MpscReceiver<int> rx) -> asio::awaitable<void> {
      auto gone = std::move(rx);
      co_return;
    }(std::move(rx2)));
    bool saw_gone = false;
    // Before the drop a send may succeed or find the queue full, as nothing receives; the loop
    // accepts both and ends only on receiver_gone.
    while (!saw_gone) {
      auto r = tx2.try_send(i);
      saw_gone = !r && r.error().reason == TrySendError::receiver_gone;
    }
    (*rt)->block_on(
        [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await std::move(drop).join()); }());
    // Once reported, the loss of the receiver is permanent, so a further attempt gets the same
    // answer.
    auto after = tx2.try_send(0);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().reason, TrySendError::receiver_gone);
  }
}

// Senders on many threads into a small queue: the one receiver gets every item, each sender's
// in order.
TEST(MpscStress, EveryItemArrivesInSenderOrder) {
  constexpr int kSenders = 4, kItems = 500;
  auto rt = Runtime::start({.worker_threads = 4});
  ASSERT_TRUE(rt);
  // Eight slots for 2000 items in total, so senders have to wait for room again and again.
  auto [tx, rx] = mpsc_channel<int>(8);
  std::vector<JoinHandle<void>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back((*rt)->spawn([](MpscSender<int> tx, int s) -> asio::awaitable<void> {
      for (int i = 0; i < kItems; ++i) EXPECT_TRUE(co_await tx.send(s * kItems + i));
    }(tx, s)));
  }
  { auto gone = std::move(tx); }
  auto consume = [](MpscReceiver<int> rx) -> asio::awaitable<int> {
    std::vector<int> last(kSenders, -1);
    int count = 0;
    while (auto item = co_await rx.recv()) {
      int s = *item / kItems;
      // Exactly the next number, unlike in the try_send test: send() waits instead of refusing, so
      // a gap would mean a lost item and a repeat a duplicated one.
      EXPECT_EQ(*item % kItems, last[s] + 1);
      last[s] = *item % kItems;
      ++count;
    }
    co_return count;
  };
  auto received = (*rt)->block_on((*rt)->spawn(consume(std::move(rx))).join());
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, kSenders * kItems);
  (*rt)->block_on([&]() -> asio::awaitable<void> {
    for (auto& t : senders) EXPECT_TRUE(co_await std::move(t).join());
  }());
}

TEST(Mpsc, SenderSeesTheReceiverGoWithoutSending) {
  TestLoop loop;
  auto [tx, rx] = mpsc_channel<int>(1);
  // receiver_dropped() is awaited while receiver_gone() answers on the spot; the test checks that
  // both change with the drop, without any item being sent.
  auto watch = loop.spawn(tx.receiver_dropped());
  loop.settle();
  EXPECT_FALSE(tx.receiver_gone());
  EXPECT_FALSE(watch.finished());
  { auto gone = std::move(rx); }
  loop.settle();
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_TRUE(watch.finished()) << "the watch missed the receiver's drop";
  EXPECT_TRUE(loop.outcome(loop.spawn(tx.receiver_dropped()))) << "a late watch waited";
}

TEST(MpscStress, ReceiverDropIsSeenFromAnotherThread) {
  auto rt = Runtime::start({.worker_threads = 4});
  ASSERT_TRUE(rt);
  // The watch and the drop are separate tasks, so the drop may come before or after the watch has
  // parked. The watch must end in either order, or the join below would hang.
  for (int i = 0; i < 200; ++i) {
    auto [tx, rx] = mpsc_channel<int>(1);
    auto watch = (*rt)->spawn(tx.receiver_dropped());
    auto drop = (*rt)->spawn([](MpscReceiver<int> rx) -> asio::awaitable<void> {
      auto gone = std::move(rx);
      co_return;
    }(std::move(rx)));
    (*rt)->block_on([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await std::move(drop).join());
      EXPECT_TRUE(co_await std::move(watch).join());
    }());
    EXPECT_TRUE(tx.receiver_gone());
  }
}

}  // namespace
}  // namespace nolt::async
