// with_deadline: an operation bounded by a deadline.
//
// The operation runs first, up to its first wait: if it finishes there, its value is the answer
// even when the deadline has already passed. Otherwise it races a sleep on the clock until the
// deadline; when the sleep wins, the operation is cancelled (its cancellation slot fires, so a lock
// or channel wait leaves its queue) and, once it has ended, the answer is a nolt::Error of kind
// ErrorKind::timeout, "deadline expired", whose code is kDeadlineExpired (is_deadline_expiry tells
// it apart from a time-out the operation itself answered). A value the operation produced is
// never dropped: one that arrives despite the cancellation is returned. with_deadline returns
// only after the operation has ended, so nothing of it outlives the call. Cancelling the caller
// cancels the operation and ends with operation_aborted.
//
// The answer is Result<T>; an operation that already answers Result<U> gives Result<U>. A
// duration counts from the call. The clock must outlive the call, and the caller's executor must
// serialise its coroutines (see spawn.h): both arms run on it.
//
//   auto guard = co_await with_deadline(clock, std::chrono::seconds(10), lock->lock_shared());
//   if (!guard) return unavailable("lifecycle mutation queue timed out");
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "common/async/asio.h"
#include "common/async/clock.h"
#include "common/core/error.h"

namespace nolt::async {

// The code of with_deadline's own expiry.
inline constexpr std::string_view kDeadlineExpired = "deadline expired";

// Whether `e` is with_deadline's expiry rather than an error of the bounded operation (which may
// well be a time-out with the same words). Context added on the way out keeps it one.
inline bool is_deadline_expiry(const Error& e) {
  return e.kind() == ErrorKind::timeout && e.code() == kDeadlineExpired;
}

namespace detail {

template <typename T>
struct DeadlineAnswer {
  using type = Result<T>;
};
template <typename U>
struct DeadlineAnswer<Result<U>> {
  using type = Result<U>;
};

template <typename T>
struct Race {
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr error;
  bool op_ended = false;
  bool expired = false;
};

template <typename T>
asio::awaitable<void> race_operation(asio::awaitable<T> op, std::shared_ptr<Race<T>> race) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      race->value.emplace();
    } else {
      race->value.emplace(co_await std::move(op));
    }
  } catch (...) {
    race->error = std::current_exception();
  }
  race->op_ended = true;
}

template <typename T>
asio::awaitable<void> race_deadline(const Clock& clock, Clock::time_point deadline,
                                    std::shared_ptr<Race<T>> race) {
  if (race->op_ended) co_return;  // finished on its first run: the deadline plays no part
  try {
    co_await clock.sleep_until(deadline);
  } catch (const boost::system::system_error&) {
    co_return;  // the operation ended first
  }
  if (!race->op_ended) race->expired = true;
}

}  // namespace detail

template <typename T>
using DeadlineResult = typename detail::DeadlineAnswer<T>::type;

template <typename T>
asio::awaitable<DeadlineResult<T>> with_deadline(const Clock& clock, Clock::time_point deadline,
                                                 asio::awaitable<T> op) {
  using namespace asio::experimental;
  // Both arms run on the caller's executor, which must serialise them (see spawn()): started from
  // it, each begins at once, so the operation's first run comes before the deadline is looked at,
  // and neither can be cancelled before it has begun.
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<detail::Race<T>>();
  co_await make_parallel_group(
      asio::co_spawn(ex, detail::race_operation(std::move(op), race), asio::deferred),
      asio::co_spawn(ex, detail::race_deadline(clock, deadline, race), asio::deferred))
      .async_wait(wait_for_one(), asio::use_awaitable);
  if (race->value) {
    if constexpr (std::is_void_v<T>) {
      co_return DeadlineResult<T>{};
    } else {
      co_return std::move(*race->value);
    }
  }
  if (race->expired) {
    co_return std::unexpected(
        Error(std::string(kDeadlineExpired), ErrorKind::timeout, std::string(kDeadlineExpired)));
  }
  std::rethrow_exception(race->error);
}

template <typename T>
asio::awaitable<DeadlineResult<T>> with_deadline(const Clock& clock, Clock::duration timeout,
                                                 asio::awaitable<T> op) {
  return with_deadline(clock, clock.now() + timeout, std::move(op));
}

// The operation's own answer, or nothing when the deadline expired first. Unlike with_deadline,
// an error the operation answers stays apart from the expiry, and an answer that came only
// because the expiry cancelled the operation counts as the expiry.
template <typename T>
asio::awaitable<std::optional<T>> within_deadline(const Clock& clock, Clock::duration timeout,
                                                  asio::awaitable<T> op) {
  struct Boxed {
    T value;
    bool abandoned;
  };
  // Named first: g++ 12 destroys a brace-initialised temporary of a co_await expression twice.
  auto boxed = [](asio::awaitable<T> op) -> asio::awaitable<Boxed> {
    T value = co_await std::move(op);
    auto state = co_await asio::this_coro::cancellation_state;
    Boxed b{std::move(value), state.cancelled() != asio::cancellation_type::none};
    co_return b;
  };
  auto done = co_await with_deadline(clock, timeout, boxed(std::move(op)));
  if (!done || done->abandoned) co_return std::nullopt;
  co_return std::move(done->value);
}

// The same on system_clock().
template <typename T>
asio::awaitable<DeadlineResult<T>> with_deadline(Clock::time_point deadline,
                                                 asio::awaitable<T> op) {
  return with_deadline(*system_clock(), deadline, std::move(op));
}
template <typename T>
asio::awaitable<DeadlineResult<T>> with_deadline(Clock::duration timeout, asio::awaitable<T> op) {
  return with_deadline(*system_clock(), timeout, std::move(op));
}

}  // namespace nolt::async
