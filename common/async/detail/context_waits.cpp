#include "common/async/detail/context_waits.h"

#include <cassert>

#include "common/async/detail/wait_queue.h"

namespace nolt::async::detail {

ContextWaits::~ContextWaits() {
  assert(head_ == nullptr && posting_ == 0);
}

void ContextWaits::enter(Waiter& w) {
  std::lock_guard lock(mutex_);
  if (shut_) return;  // cannot happen: nothing runs on the context any more to park a waiter
  w.context_ = this;
  w.in_context_ = Waiter::InContext::parked;
  w.context_prev_ = tail_;
  w.context_next_ = nullptr;
  (tail_ ? tail_->context_next_ : head_) = &w;
  tail_ = &w;
}

void ContextWaits::unlink(Waiter& w) {
  (w.context_prev_ ? w.context_prev_->context_next_ : head_) = w.context_next_;
  (w.context_next_ ? w.context_next_->context_prev_ : tail_) = w.context_prev_;
  w.context_prev_ = w.context_next_ = nullptr;
  w.context_ = nullptr;
}

void ContextWaits::complete(Waiter& w) {
  std::unique_lock lock(mutex_);
  if (shut_) {
    w.in_context_ = Waiter::InContext::handed_over;
    changed_.notify_all();  // under the mutex: shutdown() may end, and this go, once it is free
    return;
  }
  unlink(w);
  ++posting_;
  // Outside the mutex: posting to a strand whose service has shut down destroys the handler at
  // once, and what that handler held may complete other waiters of this context.
  lock.unlock();
  w.post();
  lock.lock();
  if (--posting_ == 0 && shut_) changed_.notify_all();
}

// Each waiter still registered is parked in its primitive, or completed by another thread and on
// its way to complete(). A parked one is claimed and withdrawn from its primitive (which lets
// those behind it move up) without completing it; one that was completed meanwhile is waited
// for. Either way this thread destroys it, outside every mutex: what its handler held may
// complete further waiters, of this context (handed back here) or of others.
void ContextWaits::shutdown() {
  std::unique_lock lock(mutex_);
  shut_ = true;
  for (;;) {
    Waiter* w = head_;
    if (w == nullptr) {
      if (posting_ == 0) return;
      changed_.wait(lock);
      continue;
    }
    if (w->in_context_ == Waiter::InContext::parked) {
      w->in_context_ = Waiter::InContext::claimed;
      lock.unlock();
      w->discard_requested_ = true;
      w->owner_->withdraw(*w);
      lock.lock();
      if (!w->discarded_) {
        changed_.wait(lock, [w] { return w->in_context_ == Waiter::InContext::handed_over; });
      }
    }
    unlink(*w);
    lock.unlock();
    w->discard();
    lock.lock();
  }
}

}  // namespace nolt::async::detail
