// Spawned tasks and their join handles.
//
// spawn(ex, task) starts `task` on a strand of its own over `ex`, so the task's own coroutines
// (awaitable operators, with_deadline) and its cancellation never run concurrently, and returns a
// JoinHandle. join() yields the task's value, or TaskLost when the task threw (panicked, with the
// exception's text) or ended without a value: aborted, or destroyed unfinished with its executor
// (cancelled). Dropping the handle detaches the task, which runs on; abort() asks it to stop at
// its next wait.
//
// Inside a task, start child coroutines (co_spawn, awaitable operators, with_deadline) on the
// task's own executor, as the awaitable operators do by default: Asio 1.81 ends the process when a
// coroutine is cancelled before it has begun, which can only happen to one queued on another
// strand.
//
//   JoinHandle<Answer> h = spawn(ex, work());
//   JoinResult<Answer> r = co_await std::move(h).join();
//   if (!r) return internal("{} task failed: {}", name, r.error().message());
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "common/async/asio.h"
#include "common/async/detail/wait_queue.h"

namespace nolt::async {

struct TaskLost {
  enum Cause { panicked, cancelled };
  Cause cause;
  std::string what;  // the exception's text, for panicked

  // "panicked: <what>" or "cancelled".
  std::string message() const;
};

template <typename T>
using JoinResult = std::expected<T, TaskLost>;

namespace detail {

TaskLost task_lost(std::exception_ptr e);

template <typename T>
class JoinState final : public WaitOwner {
 public:
  explicit JoinState(asio::strand<asio::any_io_executor> strand) : strand_(std::move(strand)) {}

  // The first outcome counts.
  void finish(JoinResult<T> outcome) {
    Completions done;
    std::lock_guard lock(mutex_);
    if (outcome_) return;
    outcome_.emplace(std::move(outcome));
    joiners_.wake_all(done);
  }
  bool finished() const {
    std::lock_guard lock(mutex_);
    return outcome_.has_value();
  }
  asio::cancellation_slot abort_slot() { return abort_.slot(); }

  static void abort(const std::shared_ptr<JoinState>& self) {
    std::optional<asio::strand<asio::any_io_executor>> strand;
    {
      std::lock_guard lock(self->mutex_);
      if (self->outcome_ || !self->strand_) return;
      strand = self->strand_;
    }
    // The signal belongs to the task's strand; emitting it anywhere else would race the task.
    asio::post(*strand, [self] {
      if (!self->finished()) self->abort_.emit(asio::cancellation_type::terminal);
    });
  }

  // The task's coroutine is gone (its completion ran, or was destroyed with its executor): let go
  // of what refers to the executor, which may be destroyed before this state.
  void task_gone() {
    std::optional<asio::strand<asio::any_io_executor>> strand;
    {
      std::lock_guard lock(mutex_);
      strand.swap(strand_);
    }
    abort_.slot().clear();  // co_spawn's hook holds a copy of the strand
  }

  static asio::awaitable<JoinResult<T>> join(std::shared_ptr<JoinState> self) {
    if (!self->finished()) {
      co_await park_until(self->mutex_, *self, self->joiners_, NoData{}, Ready::woken,
                          [&](auto&) { return self->outcome_.has_value(); });
      if (cancelled(co_await asio::this_coro::cancellation_state)) throw_aborted();
    }
    std::lock_guard lock(self->mutex_);
    co_return std::move(*self->outcome_);
  }

 private:
  void withdraw(Waiter& w) noexcept override {
    Completions done;
    std::lock_guard lock(mutex_);
    joiners_.withdraw(w, done);
  }

  mutable std::mutex mutex_;
  std::optional<JoinResult<T>> outcome_;
  WaitQueue<NoData> joiners_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;  // until task_gone()
  asio::cancellation_signal abort_;
};

// The completion handler of a task's co_spawn. It keeps the abort signal alive for as long as the
// coroutine may use it, and calls task_gone() once it is run or destroyed.
template <typename T>
class TaskGone {
 public:
  explicit TaskGone(std::shared_ptr<JoinState<T>> state) : state_(std::move(state)) {}
  TaskGone(TaskGone&&) noexcept = default;
  ~TaskGone() { release(); }
  void operator()(std::exception_ptr) { release(); }

 private:
  void release() {
    if (auto state = std::move(state_)) state->task_gone();
  }
  std::shared_ptr<JoinState<T>> state_;
};

// Reports the task cancelled if the task's frame goes away before the task finished, even if it
// never started: as a parameter of run_task it lives exactly as long as that frame.
template <typename T>
class FinishOnDrop {
 public:
  explicit FinishOnDrop(std::shared_ptr<JoinState<T>> state) : state_(std::move(state)) {}
  FinishOnDrop(FinishOnDrop&&) noexcept = default;
  ~FinishOnDrop() {
    if (state_) state_->finish(std::unexpected(TaskLost{TaskLost::cancelled, {}}));
  }
  JoinState<T>& state() const { return *state_; }

 private:
  std::shared_ptr<JoinState<T>> state_;
};

template <typename T>
asio::awaitable<void> run_task(FinishOnDrop<T> on_drop, asio::awaitable<T> task) {
  JoinState<T>& state = on_drop.state();
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state.finish({});
    } else {
      state.finish(JoinResult<T>(std::in_place, co_await std::move(task)));
    }
  } catch (...) {
    state.finish(std::unexpected(task_lost(std::current_exception())));
  }
}

}  // namespace detail

template <typename T>
class JoinHandle {
  using State = detail::JoinState<T>;

 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // Waits for the task to end. Abandoning this wait leaves the task running.
  asio::awaitable<JoinResult<T>> join() && { return State::join(std::move(state_)); }
  // Waits like join() but keeps the handle: an abandoned wait leaves it joinable by a later
  // waiter. The outcome is moved to the first wait that completes; wait once more after that and
  // the value is moved-from.
  asio::awaitable<JoinResult<T>> wait() const { return State::join(state_); }
  void abort() const { State::abort(state_); }
  bool finished() const { return state_->finished(); }

 private:
  template <typename U>
  friend JoinHandle<U> spawn(const asio::any_io_executor&, asio::awaitable<U>);
  explicit JoinHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

template <typename T>
JoinHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  auto strand = asio::make_strand(ex);
  auto state = std::make_shared<detail::JoinState<T>>(strand);
  asio::co_spawn(strand, detail::run_task(detail::FinishOnDrop<T>(state), std::move(task)),
                 asio::bind_cancellation_slot(state->abort_slot(), detail::TaskGone<T>(state)));
  return JoinHandle<T>(std::move(state));
}

}  // namespace nolt::async
