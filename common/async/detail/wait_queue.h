// Parked waits, the one mechanism under every primitive of common/async.
//
// A waiter parks under its primitive's mutex; the primitive later grants it, wakes it, fails it or
// withdraws it because its cancellation slot fired. A completion is always posted to the waiter's
// own executor, never run inline; there the cancellation slot is cleared before the waiter resumes,
// and the node is freed. When the waiter's execution context shuts down while it is parked (or its
// completion is still on the way), the context's ContextWaits destroys it unrun and its primitive
// forgets it, as Asio does with its own pending operations.
//
// The awaiting coroutine's executor must serialise the coroutine with the emission of its
// cancellation signal (a strand, or an io_context run by one thread), as Asio's cancellation slots
// require; spawn() gives every task a strand of its own.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

#include "common/async/asio.h"
#include "common/async/detail/context_waits.h"

namespace nolt::async::detail {

using boost::system::error_code;

class Waiter;

// A primitive that parks waiters. Called without the primitive's mutex held.
class WaitOwner {
 public:
  // The waiter's cancellation slot fired: if it is still parked, unlink it and complete it with
  // operation_aborted (WaitQueue::withdraw), then let the waiters behind it move up.
  virtual void withdraw(Waiter& w) noexcept = 0;
  // A granted waiter's completion was destroyed unrun (its executor shut down): take the grant
  // back.
  virtual void give_back(Waiter&) noexcept {}

 protected:
  ~WaitOwner() = default;
};

class Waiter {
 public:
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

 protected:
  explicit Waiter(WaitOwner& owner) : owner_(&owner) {}
  virtual ~Waiter() = default;
  WaitOwner& owner() const { return *owner_; }
  error_code result() const { return result_; }
  bool granted() const { return granted_; }

 private:
  template <typename>
  friend class WaitQueue;
  friend class Completions;
  friend class ContextWaits;
  friend struct CancelHook;

  // Posts the completion with result_; with granted_, the grant is given back if it never runs.
  virtual void post() = 0;
  // Destroys the waiter unrun, its execution context having shut down; a grant goes back.
  virtual void discard() noexcept = 0;

  // Posts through the waiter's ContextWaits when it has one.
  void complete() {
    if (context_) {
      context_->complete(*this);
    } else {
      post();
    }
  }

  WaitOwner* owner_;
  const void* queue_ = nullptr;  // the queue it is parked in, or null
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  error_code result_;
  bool granted_ = false;

  // Its entry in the ContextWaits of its context; the state is under that service's mutex.
  enum class InContext : unsigned char { parked, claimed, handed_over };
  ContextWaits* context_ = nullptr;
  Waiter* context_prev_ = nullptr;
  Waiter* context_next_ = nullptr;
  InContext in_context_ = InContext::parked;
  // Set by the shutting-down thread only: withdraw() unlinks the waiter without completing it.
  bool discard_requested_ = false;
  bool discarded_ = false;
};

// Completions decided under a primitive's mutex, posted when this goes out of scope. Declare it
// before the lock guard, so that posting (which can destroy a handler when its executor has shut
// down, and with it whatever the waiting coroutine held) happens after the mutex is released.
class Completions {
 public:
  Completions() = default;
  Completions(const Completions&) = delete;
  Completions& operator=(const Completions&) = delete;
  ~Completions() {
    while (Waiter* w = head_) {
      head_ = w->next_;
      w->next_ = nullptr;
      w->complete();
    }
  }
  void add(Waiter& w, error_code ec, bool granted) {
    w.result_ = ec;
    w.granted_ = granted;
    w.next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = &w;
    tail_ = &w;
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Lives in the waiter's cancellation slot while it is parked.
struct CancelHook {
  Waiter* waiter;
  void operator()(asio::cancellation_type_t type) const {
    if (type != asio::cancellation_type::none) waiter->owner_->withdraw(*waiter);
  }
};

template <typename P, typename Handler>
class ParkedOp;

// FIFO of parked waiters, each carrying a `P`. Every member is called with the owner's mutex held;
// completions go to a Completions that posts them once the mutex is released.
template <typename P>
class WaitQueue {
 public:
  class Node : public Waiter {
   public:
    P data;

   protected:
    Node(WaitOwner& owner, P d) : Waiter(owner), data(std::move(d)) {}
  };

  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue() {
    Completions done;
    fail_all(asio::error::operation_aborted, done);
  }

  bool empty() const { return head_ == nullptr; }
  Node& front() const { return static_cast<Node&>(*head_); }
  template <typename F>
  void for_each(F f) const {
    for (Waiter* w = head_; w != nullptr; w = w->next_) f(static_cast<Node&>(*w));
  }

  // The waiter now holds what the owner handed it, until it resumes.
  void grant(Node& n, Completions& done) { finish(n, {}, true, done); }
  // The waiter resumes holding nothing and looks at the owner's state again.
  void wake(Node& n, Completions& done) { finish(n, {}, false, done); }
  void wake_all(Completions& done) {
    while (!empty()) wake(front(), done);
  }
  void fail_all(error_code ec, Completions& done) {
    while (!empty()) finish(front(), ec, false, done);
  }
  // Completes `w` with operation_aborted if it is parked in this queue; says whether it was. A
  // waiter whose context is shutting down is only unlinked: its handler is destroyed, never run.
  bool withdraw(Waiter& w, Completions& done) {
    if (w.queue_ != this) return false;
    if (w.discard_requested_) {
      unlink(w);
      w.discarded_ = true;
      return true;
    }
    finish(static_cast<Node&>(w), asio::error::operation_aborted, false, done);
    return true;
  }

  // Parks the handler of an initiation.
  template <typename Handler>
  void park(WaitOwner& owner, P data, Handler&& handler) {
    auto op = make_op(owner, std::move(data), std::forward<Handler>(handler));
    auto slot = asio::get_associated_cancellation_slot(op->handler());
    if (slot.is_connected()) slot.template emplace<CancelHook>(CancelHook{op.get()});
    op->enter_context();
    push_back(*op.release());
  }
  // Completes the handler of an initiation without parking it.
  template <typename Handler>
  static void complete_now(WaitOwner& owner, P data, Handler&& handler, bool granted,
                           Completions& done) {
    done.add(*make_op(owner, std::move(data), std::forward<Handler>(handler)).release(), {},
             granted);
  }

 private:
  template <typename Handler>
  static auto make_op(WaitOwner& owner, P data, Handler&& handler) {
    return std::make_unique<ParkedOp<P, std::decay_t<Handler>>>(owner, std::move(data),
                                                                std::forward<Handler>(handler));
  }
  void push_back(Waiter& w) {
    w.queue_ = this;
    w.prev_ = tail_;
    w.next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = &w;
    tail_ = &w;
  }
  void unlink(Waiter& w) {
    (w.prev_ ? w.prev_->next_ : head_) = w.next_;
    (w.next_ ? w.next_->prev_ : tail_) = w.prev_;
    w.queue_ = nullptr;
    w.prev_ = w.next_ = nullptr;
  }
  void finish(Node& n, error_code ec, bool granted, Completions& done) {
    unlink(n);
    done.add(n, ec, granted);
  }

  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

template <typename P, typename Handler>
class ParkedOp final : public WaitQueue<P>::Node {
  using WorkExecutor =
      std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                         asio::execution::outstanding_work.tracked))>;

 public:
  ParkedOp(WaitOwner& owner, P data, Handler handler)
      : WaitQueue<P>::Node(owner, std::move(data)),
        handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}
  ~ParkedOp() override {
    if (owes_grant_) this->owner().give_back(*this);
  }
  Handler& handler() { return handler_; }
  void enter_context() {
    asio::execution_context& ctx = asio::query(work_, asio::execution::context);
    ContextWaits& waits = asio::use_service<ContextWaits>(ctx);
    waits.enter(*this);
  }

 private:
  struct Resume {
    std::unique_ptr<ParkedOp> op;
    void operator()() {
      asio::get_associated_cancellation_slot(op->handler_).clear();
      op->owes_grant_ = false;  // from here on the resumed waiter owns the grant
      error_code ec = op->result();
      Handler h = std::move(op->handler_);
      op.reset();
      std::move(h)(ec);
    }
  };

  void post() override {
    owes_grant_ = this->granted();
    WorkExecutor ex = work_;
    asio::post(ex, Resume{std::unique_ptr<ParkedOp>(this)});
  }
  void discard() noexcept override {
    asio::get_associated_cancellation_slot(handler_).clear();
    owes_grant_ = this->granted();
    delete this;
  }

  Handler handler_;
  WorkExecutor work_;
  bool owes_grant_ = false;
};

// What a `ready` check that returned true did: took what the wait was for (a grant, given back
// if the waiter never resumes), or only saw that there is something to look at.
enum class Ready { granted, woken };

// Waits on `q` and returns the code the owner completed it with: success for a grant or a wake,
// or a code of the owner's (a close). Throws operation_aborted when the awaiting coroutine is
// cancelled while parked. `ready(done)` runs first, under `m`: when it returns true the wait is
// over without parking, as `on_ready` says. The caller keeps `m`, `owner` and `q` alive until this
// returns.
template <typename P, typename ReadyFn>
asio::awaitable<error_code> park_until(std::mutex& m, WaitOwner& owner, WaitQueue<P>& q, P data,
                                       Ready on_ready, ReadyFn ready) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [&](auto handler) {
        Completions done;
        std::lock_guard lock(m);
        if (ready(done)) {
          q.complete_now(owner, std::move(data), std::move(handler), on_ready == Ready::granted,
                         done);
        } else {
          q.park(owner, std::move(data), std::move(handler));
        }
      },
      token);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return ec;
}

// Whether the coroutine whose state this is has been asked to stop:
//   if (cancelled(co_await asio::this_coro::cancellation_state)) ...
// A waiter that was granted or woken and finds this true on resuming hands back what it got, so
// an abandoned wait takes nothing. (Not a coroutine of its own: co_await on an awaitable throws
// at once in a cancelled coroutine, before the grant could be handed back.)
inline bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

struct NoData {};

// A receive: `take(done)`, under the owner's mutex, returns what the receive yields, if anything
// is there to yield (an optional); otherwise the receiver parks on the owner's `queue` until
// `ready()`, under the mutex, says something may be there, and takes again. Cancelled while
// parked or found cancelled once woken, it ends with operation_aborted and takes nothing.
// Return it from a plain function (not through a coroutine of its own), so a caller that is
// already cancelled still takes what is there at once.
template <typename R, typename Owner, typename Take, typename ReadyFn>
asio::awaitable<R> take_or_park(std::shared_ptr<Owner> s, WaitQueue<NoData> Owner::*queue,
                                Take take, ReadyFn ready) {
  for (bool woken = false;; woken = true) {
    if (woken && cancelled(co_await asio::this_coro::cancellation_state)) throw_aborted();
    std::optional<R> got;
    {
      Completions done;
      std::lock_guard lock(s->mutex);
      got = take(done);
    }
    if (got) co_return std::move(*got);
    co_await park_until(s->mutex, *s, (*s).*queue, NoData{}, Ready::woken,
                        [&](auto&) { return ready(); });
  }
}

}  // namespace nolt::async::detail
