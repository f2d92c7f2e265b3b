#include "common/async/runtime.h"

#include <algorithm>
#include <exception>

namespace nolt {

Result<std::unique_ptr<Runtime>> Runtime::start(RuntimeOptions options) {
  unsigned workers = options.worker_threads;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  unsigned blocking = options.blocking_threads;
  if (blocking == 0) blocking = std::max(workers, BlockingPool::kDefaultThreads);

  std::unique_ptr<Runtime> rt(new Runtime());
  if (auto started = rt->start_threads(workers, blocking); !started) {
    return std::unexpected(std::move(started).error().context("Failed building the Runtime"));
  }
  return rt;
}

Result<void> Runtime::start_threads(unsigned workers, unsigned blocking) {
  try {
    blocking_ = std::make_shared<asio::thread_pool>(blocking);
    asio::make_service<BlockingPool>(io_, blocking_);
    keep_running_.emplace(io_.get_executor());
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
  } catch (const std::exception& e) {  // std::system_error from std::thread, boost's from the pool
    stop();
    return fail("{}", e.what());
  }
  return {};
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  keep_running_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  if (blocking_) {
    blocking_->stop();
    blocking_->join();
  }
}

}  // namespace nolt
