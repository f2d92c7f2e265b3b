// await_on(ex, work): runs `work` on `ex` (another strand, the blocking pool) and resumes the
// caller on its own executor with the result, or the exception `work` threw. The caller's
// executor counts the wait as outstanding work.
//
// Awaiting co_spawn(ex, work, use_awaitable) from another executor is unsafe to cancel in Asio
// 1.81: co_spawn's cancellation handler lives in the caller's cancellation slot and posts the
// emission to `ex` with a plain pointer to a signal inside itself. When `work` finishes at that
// moment, the caller resumes and clears its slot, freeing the signal under the posted emission.
// Here the caller's slot holds a handler that shares ownership of the signal `work` listens to,
// and dispatches the emission onto `ex`. On a strand it then runs in order with `work`. On an
// executor that is not a strand, `work` must not suspend, or the emission may run beside it.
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
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

#include "common/async/asio.h"

namespace nolt::async {

namespace detail {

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

// The caller's executor, tracking outstanding work while the caller waits.
template <typename Handler>
auto tracked_work(const Handler& handler) {
  return asio::prefer(asio::get_associated_executor(handler),
                      asio::execution::outstanding_work.tracked);
}

// Runs `work` on `ex` and completes `handler` on its own executor with what `work` gave.
// The completion lambda has no executor of its own, so co_spawn's forwarding of `signal` and
// the lambda itself both run on `ex`.
template <typename Work, typename Handler>
void launch_on(const asio::any_io_executor& ex, Work work, Handler handler) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  connect_cancellation(handler, ex, signal);
  auto caller = tracked_work(handler);
  asio::co_spawn(ex, std::move(work),
                 asio::bind_cancellation_slot(
                     signal->slot(), [h = std::move(handler), caller = std::move(caller),
                                      signal](auto... results) mutable {
                       auto at = asio::get_associated_executor(h);
                       asio::dispatch(at, [h = std::move(h), caller = std::move(caller),
                                           ... r = std::move(results)]() mutable {
                         std::move(h)(std::move(r)...);
                       });
                     }));
}

}  // namespace detail

template <typename T>
asio::awaitable<T> await_on(asio::any_io_executor ex, asio::awaitable<T> work) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, T)>(
      [ex, work = std::move(work)](auto handler) mutable {
        detail::launch_on(ex, std::move(work), std::move(handler));
      },
      asio::use_awaitable);
}

inline asio::awaitable<void> await_on(asio::any_io_executor ex, asio::awaitable<void> work) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      [ex, work = std::move(work)](auto handler) mutable {
        detail::launch_on(ex, std::move(work), std::move(handler));
      },
      asio::use_awaitable);
}

}  // namespace nolt::async
