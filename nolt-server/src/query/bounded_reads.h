// read_in_order: n reads, at most `width` at a time, their values in index order. The first
// failure stops the reads still running (their waits are cancelled) and is the answer. Every read
// has ended when it returns, so reads may borrow from the caller's frame; cancelling the caller
// cancels them all. Reads are started on the caller's executor, which must serialise them.
#pragma once

#include <algorithm>
#include <exception>
#include <expected>
#include <optional>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "common/async/asio.h"

namespace nolt_server::query {

namespace asio = boost::asio;

template <typename T, typename E, typename Read>
asio::awaitable<std::expected<std::vector<T>, E>> read_in_order(std::size_t n, std::size_t width,
                                                                Read read) {
  struct Stopped {};  // a read failed: the group cancels the other workers
  std::vector<std::optional<T>> slots(n);
  std::optional<E> failure;
  std::size_t next = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < n && !failure) {
      const std::size_t i = next++;
      std::expected<T, E> r = co_await read(i);
      if (!r) {
        if (!failure) failure.emplace(std::move(r).error());
        throw Stopped{};
      }
      slots[i].emplace(std::move(*r));
    }
  };
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, worker(), asio::deferred));
  std::vector<Op> workers;
  for (std::size_t k = 0; k < std::min(width, n); ++k) {
    workers.push_back(asio::co_spawn(ex, worker(), asio::deferred));
  }
  if (!workers.empty()) {
    auto [order, errors] =
        co_await asio::experimental::make_parallel_group(std::move(workers))
            .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    if (failure) co_return std::unexpected(std::move(*failure));
    for (auto& e : errors) {
      if (e) std::rethrow_exception(e);  // the caller was cancelled
    }
  }
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  co_return out;
}

}  // namespace nolt_server::query
