// A wait parked in one of our primitives when its execution context is destroyed: the context
// destroys the waiting coroutine unrun and the primitive forgets the wait, so whatever later
// notifies, sends to or closes the primitive from another thread finds nobody there (no post to
// the dead context), and the primitive goes on serving waiters on other contexts.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "common/async/broadcast.h"
#include "common/async/clock.h"
#include "common/async/mpsc.h"
#include "common/async/notify.h"
#include "common/async/rw_lock.h"
#include "common/async/semaphore.h"
#include "common/async/spawn.h"
#include "common/async/tests/test_loop.h"
#include "common/async/wake_all.h"

namespace nolt::async {
namespace {

using namespace std::chrono_literals;
using testing::TestLoop;

// Shared with the parked coroutine's frame: the frame's end shows in use_count().
struct Frame {
  // Set after the wait returns normally, so it stays false when the coroutine is destroyed while
  // suspended.
  bool resumed = false;
};

// Awaits `wait` with `held` (what the wait must not outlive, e.g. a receiver) in its frame.
template <typename T, typename Held = std::monostate>
asio::awaitable<void> parked(std::shared_ptr<Frame> frame, asio::awaitable<T> wait,
                             [[maybe_unused]] Held held = {}) {
  co_await std::move(wait);
  frame->resumed = true;
}

// The coroutine is posted to the doomed context and starts when that context is polled, so the
// wait is not parked yet when this returns. The frame reference is moved along, leaving one owner
// inside the coroutine.
template <typename T, typename Held = std::monostate>
void park(asio::any_io_executor doomed, std::shared_ptr<Frame> frame, asio::awaitable<T> wait,
          Held held = {}) {
  asio::co_spawn(doomed, parked(std::move(frame), std::move(wait), std::move(held)),
                 asio::detached);
}

// What a case leaves once its wait is parked on the doomed context.
struct Parked {
  std::function<void()> poke;                    // run on another thread once the context is gone
  std::function<asio::awaitable<void>()> serve;  // must then complete on the live context
};

struct Case {
  std::string name;
  // Parks one wait on `doomed` holding `frame`; may start waits of its own on `live`.
  std::function<Parked(asio::any_io_executor doomed, TestLoop& live, std::shared_ptr<Frame>)> park;
};

// std::function needs copyable callables, so permits, locks, handles and receivers go behind a
// shared_ptr that poke and serve can capture.
template <typename T>
std::shared_ptr<T> shared(T value) {
  return std::make_shared<T>(std::move(value));
}

TEST(ContextShutdown, ParkedWaitsAreDestroyedWithTheirContextAndForgotten) {
  const Case cases[] = {
      {"notify: the notification is kept for the next wait",
       [](auto doomed, TestLoop&, auto frame) {
         auto n = std::make_shared<Notify>();
         // With its waiter gone, notify_one() has to store the notification, and the wait in serve
         // completes by taking it.
         park(doomed, frame, n->wait());
         return Parked{[n] { n->notify_one(); }, [n] { return n->wait(); }};
       }},
      {"wake_all: nobody left to wake",
       [](auto doomed, TestLoop&, auto frame) {
         auto w = std::make_shared<WakeAll>();
         // The ticket is taken before wake_all() runs, so a later wait on the same ticket finds
         // that wake-up already past and completes.
         auto ticket = w->listen();
         park(doomed, frame, w->wait(ticket));
         return Parked{[w] { w->wake_all(); }, [w, ticket] { return w->wait(ticket); }};
       }},
      {"semaphore: a released permit goes to the next acquire",
       [](auto doomed, TestLoop& live, auto frame) {
         auto sem = Semaphore::create(1);
         // Holding the only permit makes the parked acquire wait. The optional lets poke release
         // the permit at a chosen moment by resetting it.
         auto held = shared(std::optional(live.run(sem->acquire(1))));
         park(doomed, frame, sem->acquire(1));
         return Parked{[held] { held->reset(); },
                       [sem]() -> asio::awaitable<void> { EXPECT_TRUE(co_await sem->acquire(1)); }};
       }},
      {"semaphore: a large request forgotten lets a small one behind it in",
       [](auto doomed, TestLoop& live, auto frame) {
         auto sem = Semaphore::create(1);
         // Two permits can't be had from a semaphore of one, so this request stays at the head of
         // the queue and blocks the request for one behind it, although a permit is free.
         park(doomed, frame, sem->acquire(2));
         auto behind = shared(live.spawn(sem->acquire(1)));
         // There is nothing to poke: destroying the context removes the large request, and that
         // alone must let the small one in.
         return Parked{[] {},
                       [behind]() -> asio::awaitable<void> {
                         auto got = co_await behind->wait();
                         EXPECT_TRUE(got && *got) << "still held back by the forgotten request";
                       }};
       }},
      {"semaphore: close finds no waiter",
       [](auto doomed, TestLoop&, auto frame) {
         auto sem = Semaphore::create(0);
         // With no permits at all the acquire parks. After close(), a new acquire completes with a
         // failure instead of waiting.
         park(doomed, frame, sem->acquire(1));
         return Parked{
             [sem] { sem->close(); },
             [sem]() -> asio::awaitable<void> { EXPECT_FALSE(co_await sem->acquire(1)); }};
       }},
      {"rw_lock: a release grants nothing to the forgotten reader",
       [](auto doomed, TestLoop& live, auto frame) {
         auto lock = RwLock::create();
         auto writer = shared(std::optional(live.run(lock->lock_exclusive())));
         park(doomed, frame, lock->lock_shared());
         // Resetting the writer releases the lock. If it were granted to the destroyed reader, the
         // exclusive lock in serve could not be obtained.
         return Parked{[writer] { writer->reset(); },
                       [lock]() -> asio::awaitable<void> { co_await lock->lock_exclusive(); }};
       }},
      {"rw_lock: a forgotten writer lets the readers behind it in",
       [](auto doomed, TestLoop& live, auto frame) {
         auto lock = RwLock::create();
         auto reader = shared(live.run(lock->lock_shared()));
         park(doomed, frame, lock->lock_exclusive());
         auto behind = shared(live.spawn(lock->lock_shared()));
         // The empty poke captures reader to keep the shared lock held to the end of the case. The
         // second reader must therefore get in beside it because the writer is gone, and not
         // because the lock became free.
         return Parked{[reader] {},
                       [behind]() -> asio::awaitable<void> {
                         EXPECT_TRUE(co_await behind->wait())
                             << "held back by the forgotten writer";
                       }};
       }},
      {"mpsc: the receiver went with its frame, so sends are refused",
       [](auto doomed, TestLoop&, auto frame) {
         auto [tx, rx] = mpsc_channel<int>(4);
         // recv() is called before rx is moved. The evaluation order of function arguments is
         // unspecified, so doing both within the call could use a receiver that was already moved
         // from.
         auto recv = rx.recv();
         park(doomed, frame, std::move(recv), std::move(rx));
         return Parked{[tx] {
                         auto sent = tx.try_send(1);
                         ASSERT_FALSE(sent);
                         EXPECT_EQ(sent.error().reason, TrySendError::receiver_gone);
                       },
                       [tx] { return tx.receiver_dropped(); }};
       }},
      {"mpsc: a forgotten sender's item never reaches the queue",
       [](auto doomed, TestLoop&, auto frame) {
         auto [tx, rx] = mpsc_channel<int>(1);
         EXPECT_TRUE(tx.try_send(1));
         // Item 1 fills the single place, so sending 2 parks. Once 1 is received, the place must
         // go to 3, and serve must then read 3 and not 2.
         park(doomed, frame, tx.send(2));
         auto shared_rx = shared(std::move(rx));
         return Parked{
             [tx, shared_rx] {
               // The receive runs on a loop of its own because poke is executed on another thread
               // than the one that drives live.
               TestLoop here;
               EXPECT_EQ(here.run(shared_rx->recv()), 1);
               EXPECT_TRUE(tx.try_send(3)) << "the freed place was taken";
             },
             [shared_rx]() -> asio::awaitable<void> { EXPECT_EQ(co_await shared_rx->recv(), 3); }};
       }},
      {"mpsc: the receiver's end wakes no forgotten watcher",
       [](auto doomed, TestLoop&, auto frame) {
         auto [tx, rx] = mpsc_channel<int>(1);
         park(doomed, frame, tx.receiver_dropped());
         // The optional lets poke end the receiver on the other thread. A new receiver_dropped()
         // in serve must then complete at once.
         auto owned = shared(std::optional(std::move(rx)));
         return Parked{[owned] { owned->reset(); }, [tx] { return tx.receiver_dropped(); }};
       }},
      {"broadcast: the receiver went with its frame",
       [](auto doomed, TestLoop&, auto frame) {
         auto [tx, rx] = broadcast_channel<int>(4);
         auto owned = std::make_unique<BroadcastReceiver<int>>(std::move(rx));  // stays in place
         auto recv = owned->recv();
         // Moving the unique_ptr into the frame leaves the receiver at the address on which recv()
         // was called. Destroying the frame also ends the subscription, so the next send reports 0
         // receivers.
         park(doomed, frame, std::move(recv), std::move(owned));
         return Parked{[tx] { EXPECT_EQ(tx.send(1), 0u) << "nobody is subscribed"; },
                       [tx]() -> asio::awaitable<void> {
                         auto rx2 = tx.subscribe();
                         tx.send(2);
                         EXPECT_EQ(co_await rx2.recv(), 2);
                       }};
       }},
      {"join: the task's end wakes no forgotten joiner",
       [](auto doomed, TestLoop& live, auto frame) {
         auto go = std::make_shared<Notify>();
         // The Notify is passed as a parameter so that the coroutine frame owns a reference; the
         // lambda itself is a temporary that dies before the task does.
         auto task = shared(live.spawn([](std::shared_ptr<Notify> go) -> asio::awaitable<int> {
           co_await go->wait();
           co_return 7;
         }(go)));
         live.settle();
         park(doomed, frame, task->wait());
         return Parked{[go] { go->notify_one(); },
                       [task]() -> asio::awaitable<void> {
                         auto r = co_await task->wait();
                         EXPECT_EQ(r.value_or(0), 7);
                       }};
       }},
      {"manual clock: the sleeper is gone before time moves",
       [](auto doomed, TestLoop&, auto frame) {
         auto clock = std::make_shared<ManualClock>();
         park(doomed, frame, clock->sleep_until(clock->now() + 1s));
         return Parked{[clock] {
                         // The sleeper must have left when its context went, so the count is read
                         // before time moves. An advance would also remove a due sleeper and hide
                         // the difference.
                         EXPECT_EQ(clock->sleepers(), 0u);
                         clock->advance(1s);
                       },
                       [clock] { return clock->sleep_until(clock->now()); }};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLoop live;
    auto frame = std::make_shared<Frame>();
    auto doomed = std::make_unique<asio::io_context>();
    Parked p = c.park(doomed->get_executor(), live, frame);
    // The doomed context is polled before live settles, so the parked wait queues ahead of the
    // requests a case spawned on live. The cases with a waiter behind a forgotten one depend on
    // this order.
    doomed->poll();
    live.settle();
    // Two owners are expected: this test and the suspended coroutine. One owner would mean that
    // the coroutine had already finished.
    ASSERT_EQ(frame.use_count(), 2) << "the wait did not park";
    doomed.reset();
    EXPECT_EQ(frame.use_count(), 1) << "the parked coroutine outlived its context";
    EXPECT_FALSE(frame->resumed) << "a parked handler ran as its context went";
    std::thread(p.poke).join();
    EXPECT_NO_THROW(live.run(p.serve()));
  }
}

// The context going away on one thread while another completes its parked wait: whichever comes
// first, the handler is destroyed unrun and what was granted to it comes back.
TEST(ContextShutdown, ACompletionRacingTheShutdownGivesItsGrantBack) {
  for (int round = 0; round < 300; ++round) {
    TestLoop live;
    auto notify = std::make_shared<Notify>();
    auto sem = Semaphore::create(1);
    // The permit is taken before the waits are parked, so the second coroutine queues for it and
    // gets it only through the release in the completer thread.
    auto held = shared(std::optional(live.run(sem->acquire(1))));
    auto frame = std::make_shared<Frame>();
    auto doomed = std::make_unique<asio::io_context>();
    park(doomed->get_executor(), frame, notify->wait());
    park(doomed->get_executor(), frame, sem->acquire(1));
    doomed->poll();
    // Three owners: the test and the two parked coroutines, one waiting for the notification and
    // one for the permit.
    ASSERT_EQ(frame.use_count(), 3);

    // The notification and the permit are handed out one after the other, so the shutdown can fall
    // before, between or after them. A grant may thus find no waiter, or reach a handler that is
    // then destroyed unrun.
    std::thread completer([&] {
      notify->notify_one();
      held->reset();
    });
    std::thread shutdown([&] { doomed.reset(); });
    completer.join();
    shutdown.join();

    EXPECT_EQ(frame.use_count(), 1);
    EXPECT_FALSE(frame->resumed);
    // In either order the permit must end up free: it was released with nobody waiting, or it
    // returned when the handler holding it was destroyed.
    EXPECT_EQ(sem->available(), 1u) << "round " << round << ": the permit was lost";
    // A fresh wait that finishes without another notify_one() proves that the earlier notification
    // was stored again or had never been taken.
    auto next = live.spawn(notify->wait());
    live.settle();
    EXPECT_TRUE(next.finished()) << "round " << round << ": the notification was lost";
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace nolt::async
