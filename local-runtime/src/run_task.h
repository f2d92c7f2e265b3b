// Runs one asynchronous step of a command to completion on the calling thread, on an io_context
// of its own (the commands of `nolt` are sequential: one step awaits the next).
#pragma once

#include <exception>
#include <optional>

#include "common/async/asio.h"

namespace nolt_local {

template <typename T>
T run_task(nolt::asio::awaitable<T> task) {
  nolt::asio::io_context io;
  std::optional<T> out;
  nolt::asio::co_spawn(
      io, [&]() -> nolt::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

}  // namespace nolt_local
