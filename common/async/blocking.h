// Blocking calls off the worker threads.
//
// co_await run_blocking(fn) runs fn() on the blocking pool of the awaiting coroutine's execution
// context and resumes the coroutine on its own executor with fn's value, or rethrows fn's
// exception there. The wait cannot be abandoned: fn may refer to the caller's frame, so a cancelled
// caller still waits for fn to return. A Runtime installs its own pool in the contexts it runs;
// any other context gets a pool of kDefaultThreads threads on first use.
//
//   std::string text = co_await run_blocking([&] { return read_file(path); });
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async/asio.h"

namespace nolt::async {

class BlockingPool final : public asio::execution_context::service {
 public:
  static constexpr unsigned kDefaultThreads = 4;
  static inline asio::execution_context::id id;

  // A pool of its own, joined when the context shuts down.
  explicit BlockingPool(asio::execution_context& ctx);
  // A pool shared with others; its owner joins it.
  BlockingPool(asio::execution_context& ctx, std::shared_ptr<asio::thread_pool> pool);

  asio::thread_pool::executor_type executor() const { return pool_->get_executor(); }

 private:
  void shutdown() override;

  std::shared_ptr<asio::thread_pool> pool_;
  bool owned_;
};

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "return a value from a blocking call");
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto ex = co_await asio::this_coro::executor;
  auto pool = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context)).executor();
  std::optional<Stored> result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                    void(std::exception_ptr, std::optional<Stored>)>(
          [&](auto handler) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool, [&fn, h = std::move(handler), work = std::move(work)]() mutable {
              std::exception_ptr error;
              std::optional<Stored> value;
              try {
                if constexpr (std::is_void_v<R>) {
                  fn();
                  value.emplace(true);
                } else {
                  value.emplace(fn());
                }
              } catch (...) {
                error = std::current_exception();
              }
              auto back = work.get_executor();
              asio::post(back, [h = std::move(h), error, value = std::move(value)]() mutable {
                std::move(h)(error, std::move(value));
              });
            });
          },
          asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace nolt::async
