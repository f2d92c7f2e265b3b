// Runs coroutines to their end from a test's (or benchmark's) thread: their value comes back,
// their exception is rethrown here.
//   run_io(task)          on a fresh io_context of the calling thread, until all its work is done
//   run_io(io, task)      on `io`, driven by the calling thread until the task is done; other work
//                         on it (a pool's timers) may stay
//   wait_on(executor, task)  on an executor that other threads run; the calling thread only waits
//   run_io_for(task, limit)  like run_io(task), but for at most `limit`; an exception ends it
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace nolt::testing {

namespace detail {

// What a spawned task ended with. The value is kept apart from co_spawn's handler, so T needs no
// default value; the task counts as done once that handler ran, when its frame is gone.
template <typename T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr error;
  bool done = false;

  T take() {
    if (error) std::rethrow_exception(error);
    if (!done) throw std::runtime_error("the task never finished: its io_context ran out of work");
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }
};

template <typename T>
void spawn_into(boost::asio::io_context& io, boost::asio::awaitable<T> task, Outcome<T>& out) {
  auto body = [](boost::asio::awaitable<T> task, Outcome<T>& out) -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(task));
    }
  };
  boost::asio::co_spawn(io, body(std::move(task), out), [&out](std::exception_ptr e) {
    out.error = e;
    out.done = true;
  });
}

}  // namespace detail

template <typename T>
T run_io(boost::asio::awaitable<T> task) {
  detail::Outcome<T> out;
  boost::asio::io_context io;
  detail::spawn_into(io, std::move(task), out);
  io.run();
  return out.take();
}

template <typename T>
T run_io(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  detail::Outcome<T> out;
  detail::spawn_into(io, std::move(task), out);
  while (!out.done) {
    io.restart();
    if (io.run_one() == 0) break;
  }
  return out.take();
}

// `where`: an executor or an execution context (an io_context).
template <typename Where, typename T>
T wait_on(Where&& where, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(where, std::move(task), boost::asio::use_future).get();
}

// Nullopt when the task has not finished by then (its frame goes with the context).
template <typename T>
std::optional<T> run_io_for(boost::asio::awaitable<T> task,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  detail::Outcome<T> out;
  {
    boost::asio::io_context io;
    detail::spawn_into(io, std::move(task), out);
    auto until = std::chrono::steady_clock::now() + limit;
    while (!out.error && io.run_one_until(until) > 0) {
    }
  }
  if (out.error) std::rethrow_exception(out.error);
  return std::move(out.value);
}

}  // namespace nolt::testing
