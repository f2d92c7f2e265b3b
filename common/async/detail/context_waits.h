// The parked waits of one execution context, so that the context's shutdown ends them the way it
// ends Asio's own pending operations: their handlers are destroyed, never invoked, and the
// primitives they were parked in forget them.
//
// A waiter enters the ContextWaits of its executor's context when it parks and leaves it when its
// completion is posted. Once the context shuts down, a completion decided on any thread is no
// longer posted to it (its scheduler is about to go): it is handed to shutdown(), which destroys
// it. shutdown() returns only when every waiter of the context is destroyed and no completion is
// still on its way into the context, so nothing refers to the context after it is gone.
//
// Lock order: a primitive's mutex, then this one; nothing is called under this mutex. A context
// whose shutdown has begun takes no new waiters (nothing can run on it to park one).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <boost/asio/execution_context.hpp>

#include "common/async/asio.h"

namespace nolt::async::detail {

class Waiter;

class ContextWaits final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ContextWaits(asio::execution_context& ctx) : service(ctx) {}
  ~ContextWaits() override;

  // Registers a waiter that is being parked; called under its primitive's mutex.
  void enter(Waiter& w);
  // Posts the completion of a registered waiter, or once the context has shut down hands it to
  // shutdown(). Called without the primitive's mutex.
  void complete(Waiter& w);

 private:
  void shutdown() override;
  void unlink(Waiter& w);

  std::mutex mutex_;
  std::condition_variable changed_;  // a waiter handed over, or the last post done, after shutdown
  bool shut_ = false;
  std::size_t posting_ = 0;  // completions being posted outside the mutex
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace nolt::async::detail
