// Runs one task on an io_context to its end from a benchmark's thread.
#pragma once

#include <chrono>
#include <future>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace nolt_bench {

// Runs the context until the task is done; other work on it (a pool's timers) may stay.
template <typename T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.restart();
    io.run_one();
  }
  return result.get();
}

}  // namespace nolt_bench
