/*
 * Permits move between available_, guarded by mutex_, and Permit objects. A request that
 * take_locked() cannot serve parks in waiters_, and grant_locked() later deducts its permits on
 * its behalf, so the resumed coroutine takes nothing itself. Methods that serve or fail waiters
 * declare Completions before the lock, so it is destroyed after the mutex is unlocked.
 */
#include "common/async/semaphore.h"

namespace nolt::async {

using detail::Completions;

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    sem_ = std::move(other.sem_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void Permit::release() {
  // Emptying both fields first makes a second call do nothing, and the local reference keeps the
  // semaphore alive through the call.
  if (auto sem = std::move(sem_)) sem->release(std::exchange(count_, 0));
}

std::optional<Permit> Permit::take_one() {
  if (count_ == 0 || !sem_) return std::nullopt;
  --count_;
  return Permit(sem_, 1);
}

asio::awaitable<std::expected<Permit, SemaphoreClosed>> Semaphore::acquire_on(
    std::shared_ptr<Semaphore> self, std::size_t n) {
  Outcome outcome;
  {
    std::lock_guard lock(self->mutex_);
    outcome = self->take_locked(n);
  }
  if (outcome == Outcome::waiting) {
    // Permits may have come free since the lock was dropped, so the predicate tries again.
    auto ec = co_await detail::park_until(self->mutex_, *self, self->waiters_, n,
                                          detail::Ready::granted, [&](auto&) {
                                            outcome = self->take_locked(n);
                                            return outcome != Outcome::waiting;
                                          });
    if (ec) outcome = Outcome::closed;
    if (outcome == Outcome::waiting) outcome = Outcome::taken;  // granted while parked
    if (outcome == Outcome::taken &&
        detail::cancelled(co_await asio::this_coro::cancellation_state)) {
      // The permits are already deducted but no Permit owns them yet, so they must go back by hand
      // before the throw.
      self->release(n);
      detail::throw_aborted();
    }
  }
  if (outcome == Outcome::closed) co_return std::unexpected(SemaphoreClosed{});
  co_return Permit(std::move(self), n);
}

Semaphore::Outcome Semaphore::take_locked(std::size_t n) {
  if (closed_) return Outcome::closed;
  if (!waiters_.empty() || available_ < n) return Outcome::waiting;
  available_ -= n;
  return Outcome::taken;
}

void Semaphore::release(std::size_t n) {
  Completions done;
  std::lock_guard lock(mutex_);
  available_ += n;
  grant_locked(done);
}

void Semaphore::grant_locked(Completions& done) {
  // With 4 available and 3, 2, 1 queued, the 3 is granted and the loop stops at the 2, though the
  // 1 would fit.
  while (!waiters_.empty() && waiters_.front().data <= available_) {
    auto& head = waiters_.front();
    available_ -= head.data;
    waiters_.grant(head, done);
  }
}

void Semaphore::close() {
  Completions done;
  std::lock_guard lock(mutex_);
  closed_ = true;
  waiters_.fail_all(asio::error::shut_down, done);
}

bool Semaphore::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void Semaphore::withdraw(detail::Waiter& w) noexcept {
  Completions done;
  std::lock_guard lock(mutex_);
  // The withdrawn request may have been a large one holding back smaller ones behind it.
  if (waiters_.withdraw(w, done)) grant_locked(done);
}

void Semaphore::give_back(detail::Waiter& w) noexcept {
  release(static_cast<detail::WaitQueue<std::size_t>::Node&>(w).data);
}

}  // namespace nolt::async
