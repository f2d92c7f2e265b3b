// Uncontended shared acquire and release of the reader-writer lock: through the coroutine path a
// handler takes (co_await lock_shared()) and through try_lock_shared().
#include <benchmark/benchmark.h>

#include <boost/asio/detached.hpp>

#include "common/async/rw_lock.h"

namespace {

using nolt::async::RwLock;
namespace asio = nolt::asio;

void BM_RwLockSharedAwait(benchmark::State& state) {
  asio::io_context io;
  auto lock = RwLock::create();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto guard = co_await lock->lock_shared();
          benchmark::DoNotOptimize(guard);
        }
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_RwLockSharedAwait);

void BM_RwLockSharedTry(benchmark::State& state) {
  auto lock = RwLock::create();
  for (auto _ : state) {
    auto guard = lock->try_lock_shared();
    benchmark::DoNotOptimize(guard);
  }
}
BENCHMARK(BM_RwLockSharedTry);

}  // namespace
