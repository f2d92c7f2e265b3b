// await_on(ex, work): runs `work` on `ex` (another strand, the blocking pool) and resumes the
// caller on its own executor with the result, or the exception `work` threw.
//
// A cancellation of the caller reaches `work` on `ex`, never on the caller's executor. Awaiting
// co_spawn(ex, work, use_awaitable) directly forwards the caller's cancellation from the caller's
// executor (Asio 1.81 dispatches it to the completion handler's executor), so when the two differ
// the emission races `work` itself, which may be finishing on `ex` at that moment: a
// use-after-free of its cancellation handler, or a coroutine cancelled before it has begun.
// Here the emission is dispatched to `ex`, where the strand orders it after `work`'s start.
//
//   auto raw = co_await await_on(call->executor(), read(state));
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>

#include "common/async/asio.h"

namespace nolt {

namespace async_detail {

// The caller's slot forwards to this signal on `ex`; `work`'s co_spawn listens to it.
template <typename Handler>
void connect_cancellation(Handler& handler, const asio::any_io_executor& ex,
                          const std::shared_ptr<asio::cancellation_signal>& signal) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (!slot.is_connected()) return;
  slot.assign([ex, signal](asio::cancellation_type_t type) {
    asio::dispatch(ex, [signal, type] { signal->emit(type); });
  });
}

}  // namespace async_detail

template <typename T>
asio::awaitable<T> await_on(asio::any_io_executor ex, asio::awaitable<T> work) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, T)>(
      [ex, signal, work = std::move(work)](auto handler) mutable {
        async_detail::connect_cancellation(handler, ex, signal);
        // The completion lambda has no executor of its own, so co_spawn's forwarding of
        // `signal` and the lambda both run on `ex`; the caller resumes on its own executor.
        asio::co_spawn(ex, std::move(work),
                       asio::bind_cancellation_slot(
                           signal->slot(),
                           [h = std::move(handler), signal](std::exception_ptr e, T value) mutable {
                             auto caller = asio::get_associated_executor(h);
                             asio::dispatch(caller,
                                            [h = std::move(h), e, v = std::move(value)]() mutable {
                                              std::move(h)(e, std::move(v));
                                            });
                           }));
      },
      asio::use_awaitable);
}

inline asio::awaitable<void> await_on(asio::any_io_executor ex, asio::awaitable<void> work) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      [ex, signal, work = std::move(work)](auto handler) mutable {
        async_detail::connect_cancellation(handler, ex, signal);
        asio::co_spawn(
            ex, std::move(work),
            asio::bind_cancellation_slot(
                signal->slot(), [h = std::move(handler), signal](std::exception_ptr e) mutable {
                  auto caller = asio::get_associated_executor(h);
                  asio::dispatch(caller, [h = std::move(h), e]() mutable { std::move(h)(e); });
                }));
      },
      asio::use_awaitable);
}

}  // namespace nolt
