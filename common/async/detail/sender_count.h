// The copyable sending handle shared by the channels: every copy counts itself in the channel
// state's `senders`, and when the last one goes, the state's senders_gone_locked() tells the
// receiving side.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "common/async/detail/wait_queue.h"

namespace nolt::async::detail {

template <typename State>
class SenderCount {
 public:
  explicit SenderCount(std::shared_ptr<State> state) : state_(std::move(state)) {}
  SenderCount(const SenderCount& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  SenderCount(SenderCount&&) noexcept = default;
  SenderCount& operator=(SenderCount other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderCount() {
    if (!state_) return;
    Completions done;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->senders_gone_locked(done);
  }

  State& state() const { return *state_; }
  const std::shared_ptr<State>& shared_state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nolt::async::detail
