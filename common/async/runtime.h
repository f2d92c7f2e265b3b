// The task runtime: worker threads, a separate pool for blocking calls, and block_on() for the
// thread that starts the process.
//
// Each worker runs an io_context of its own. A task's handlers, and the sockets and timers it
// opens, stay on its worker, so an I/O completion wakes no other thread (with one context shared
// by all workers, every completion woke an idle worker or two, which cost more CPU than the work
// itself on short handlers). Work spreads where it enters: executor() and spawn() take the
// workers in turn, and a listener hands each accepted connection to next_worker(). A connection
// serialises its calls on one strand either way, so pinning it to a worker costs it nothing.
//
// spawn() runs a task on the workers, each task on a strand of its own. block_on(main) drives
// `main` on the calling thread, with an io_context of its own that shares the blocking pool, and
// returns its value (or rethrows its exception); tasks spawned through the runtime still run on
// the workers. stop() (also done by the destructor) halts the workers and the blocking pool and
// joins their threads; tasks still pending are destroyed with the runtime, and their join handles
// report them cancelled.
//
//   auto rt = Runtime::start();
//   if (!rt) { print("Failed building the Runtime"); exit(1); }
//   return (*rt)->block_on(run_server(**rt));
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async/asio.h"
#include "common/async/blocking.h"
#include "common/async/spawn.h"
#include "common/async/workers.h"
#include "common/core/error.h"

namespace nolt::async {

struct RuntimeOptions {
  unsigned worker_threads = 0;    // 0: one per processor core
  unsigned blocking_threads = 0;  // 0: as many as worker threads, at least 4
};

class Runtime {
 public:
  // Fails with "Failed building the Runtime" and the system's reason when a thread cannot start.
  static Result<std::unique_ptr<Runtime>> start(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A worker's io_context, the next one at each call (not a strand: spawn() adds one per task).
  asio::any_io_executor executor();
  unsigned worker_threads() const { return static_cast<unsigned>(workers_.size()); }

  template <typename T>
  JoinHandle<T> spawn(asio::awaitable<T> task) {
    return nolt::async::spawn(executor(), std::move(task));
  }

  // Never call it from a worker thread.
  template <typename T>
  T block_on(asio::awaitable<T> main);

  // Idempotent.
  void stop();

 private:
  class WorkerContext;

  Runtime() = default;
  Result<void> start_threads(unsigned workers, unsigned blocking);

  std::shared_ptr<detail::WorkerRing> ring_;
  std::vector<std::unique_ptr<WorkerContext>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> workers_;
  std::shared_ptr<asio::thread_pool> blocking_;
};

template <typename T>
T Runtime::block_on(asio::awaitable<T> main) {
  asio::io_context local;
  asio::make_service<BlockingPool>(local, blocking_);
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Stored> value;
  std::exception_ptr error;
  auto drive = [](asio::awaitable<T> main, std::optional<Stored>& out) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(main);
      out.emplace(true);
    } else {
      out.emplace(co_await std::move(main));
    }
  };
  asio::co_spawn(local, drive(std::move(main), value),
                 [&error](std::exception_ptr e) { error = e; });
  local.run();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace nolt::async
