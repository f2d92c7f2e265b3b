#include "common/async/runtime.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

namespace nolt::async {

// One hint of concurrency: the scheduler then wakes no second thread for the handlers it queues,
// and posts from the worker's own thread skip the shared queue. Locking stays on, since other
// threads post to it.
class Runtime::WorkerContext : public asio::io_context {
 public:
  WorkerContext() : asio::io_context(1) {}
  // Destroys the pending handlers; services stay until destruction, so a handler of one worker
  // may still hold a socket or strand of another while every worker shuts down.
  void shut_down() { shutdown(); }
};

struct detail::WorkerRing {
  std::vector<asio::io_context*> contexts;
  std::atomic<unsigned> next{0};

  asio::any_io_executor take() {
    return contexts[next.fetch_add(1, std::memory_order_relaxed) % contexts.size()]->get_executor();
  }
};

namespace {

using detail::WorkerRing;

// Marks a worker's context and knows its siblings.
class WorkerSet final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  // Made by the runtime on its workers' contexts before they run; elsewhere never, as
  // worker_set() asks has_service first.
  explicit WorkerSet(asio::execution_context& ctx)
      : service(ctx), self(static_cast<asio::io_context&>(ctx)) {}

  std::shared_ptr<WorkerRing> ring;
  asio::io_context& self;

 private:
  void shutdown() override {}
};

WorkerSet* worker_set(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<WorkerSet>(ctx)) return nullptr;
  return &asio::use_service<WorkerSet>(ctx);
}

}  // namespace

asio::any_io_executor next_worker(const asio::any_io_executor& ex) {
  auto* set = worker_set(ex);
  return set ? set->ring->take() : ex;
}

asio::any_io_executor worker_of(const asio::any_io_executor& ex,
                                const asio::any_io_executor& otherwise) {
  auto* set = worker_set(ex);
  return set ? asio::any_io_executor(set->self.get_executor()) : otherwise;
}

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
    ring_ = std::make_shared<WorkerRing>();
    for (unsigned i = 0; i < workers; ++i) {
      auto& ctx = *contexts_.emplace_back(std::make_unique<WorkerContext>());
      asio::make_service<BlockingPool>(ctx, blocking_);
      asio::make_service<WorkerSet>(ctx).ring = ring_;
      keep_running_.emplace_back(ctx.get_executor());
      ring_->contexts.push_back(&ctx);
    }
    for (auto& ctx : contexts_) workers_.emplace_back([&io = *ctx] { io.run(); });
  } catch (const std::exception& e) {  // std::system_error from std::thread, boost's from the pool
    stop();
    return fail("{}", e.what());
  }
  return {};
}

asio::any_io_executor Runtime::executor() {
  return ring_->take();
}

Runtime::~Runtime() {
  stop();
  // Twice: destroying one worker's handlers can queue a completion on a worker already shut down.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& ctx : contexts_) ctx->shut_down();
  }
  contexts_.clear();
}

void Runtime::stop() {
  keep_running_.clear();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  if (blocking_) {
    blocking_->stop();
    blocking_->join();
  }
}

}  // namespace nolt::async
