#include "common/async/blocking.h"

namespace nolt::async {

BlockingPool::BlockingPool(asio::execution_context& ctx)
    : service(ctx), pool_(std::make_shared<asio::thread_pool>(kDefaultThreads)), owned_(true) {}

BlockingPool::BlockingPool(asio::execution_context& ctx, std::shared_ptr<asio::thread_pool> pool)
    : service(ctx), pool_(std::move(pool)), owned_(false) {}

// Runs before the context destroys its pending handlers, so no blocking call is still running
// when the frame that waits for it goes away.
void BlockingPool::shutdown() {
  if (owned_) pool_->join();
}

}  // namespace nolt::async
