// Where work lands among a Runtime's workers (common/async/runtime.h): each worker runs an
// io_context of its own, and these let code that takes in new work (a listener, a connection's
// request tasks, a pool opening connections) choose one. On executors of any other context they
// change nothing.
#pragma once

#include "common/async/asio.h"

namespace nolt::async {

namespace detail {
struct WorkerRing;
}

// The executor of the next worker in turn when `ex` belongs to a Runtime's worker (a strand over
// one included); `ex` itself otherwise.
asio::any_io_executor next_worker(const asio::any_io_executor& ex);

// The plain executor of the worker `ex` runs on; `otherwise` when `ex` is not a worker's.
asio::any_io_executor worker_of(const asio::any_io_executor& ex,
                                const asio::any_io_executor& otherwise);

}  // namespace nolt::async
