// A single-threaded io_context that the test itself drives: settle() runs everything that is
// ready, so the test decides when tasks run and (with a ManualClock) when time moves.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include "common/async/asio.h"
#include "common/async/spawn.h"

namespace nolt::testing {

class TestLoop {
 public:
  asio::any_io_executor executor() { return io_.get_executor(); }

  template <typename T>
  async::JoinHandle<T> spawn(asio::awaitable<T> task) {
    return nolt::async::spawn(executor(), std::move(task));
  }

  void settle() {
    io_.restart();
    io_.poll();
  }

  // Joins the task after letting everything settle; nullopt while it is still pending.
  template <typename T>
  std::optional<async::JoinResult<T>> outcome(async::JoinHandle<T> task) {
    auto out = std::make_shared<std::optional<async::JoinResult<T>>>();
    auto join = [](async::JoinHandle<T> task, auto out) -> asio::awaitable<void> {
      out->emplace(co_await std::move(task).join());
    };
    asio::co_spawn(io_, join(std::move(task), out), asio::detached);
    settle();
    return std::move(*out);
  }

  // Runs `task` until nothing is ready and returns its value; throws (failing the test) when it
  // is still pending or was lost.
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto r = outcome(spawn(std::move(task)));
    if (!r) throw std::runtime_error("task still pending");
    if (!*r) throw std::runtime_error("task lost: " + r->error().message());
    if constexpr (!std::is_void_v<T>) return std::move(**r);
  }

 private:
  asio::io_context io_;
};

}  // namespace nolt::testing
