// Named deadlines of the expired-run reaper's phases.
//
// with_phase_deadline runs an operation under a limit. When the limit passes first the operation
// is cancelled and the answer is "timed out after {limit} while {name}" (ErrorKind::timeout);
// when the operation fails in time its error gets the name as outer context ("{name}: cause").
// An operation found finished at the same check as the timer wins (with_deadline polls it
// first). The name is context only; nothing here logs.
//
//   auto rows = co_await with_phase_deadline(clock, 30s, "loading purge candidates", load());
#pragma once

#include <string>
#include <utility>

#include "common/async/clock.h"
#include "common/async/deadline.h"
#include "common/core/error.h"

namespace nolt_server::deletion {

namespace asio = boost::asio;

// A duration as the reaper prints it: whole seconds and their fraction with "s" ("30s", "1.5s");
// below one second "ms", "µs" or "ns" ("250ms"); trailing zeros of the fraction dropped.
std::string duration_text(nolt::async::Clock::duration d);

nolt::Error phase_timeout_error(nolt::async::Clock::duration limit, std::string_view name);

namespace detail {
// Keeps the operation's own failures apart from the deadline's.
template <typename T>
struct PhaseOutcome {
  nolt::async::DeadlineResult<T> result;
};

template <typename T>
asio::awaitable<PhaseOutcome<T>> phase_outcome(asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return PhaseOutcome<T>{nolt::Result<void>{}};
  } else {
    // Named first: g++ 12 destroys a brace-initialised temporary of a co_await expression twice.
    nolt::async::DeadlineResult<T> result = co_await std::move(op);
    co_return PhaseOutcome<T>{std::move(result)};
  }
}
}  // namespace detail

template <typename T>
asio::awaitable<nolt::async::DeadlineResult<T>> with_phase_deadline(
    const nolt::async::Clock& clock, nolt::async::Clock::duration limit, std::string name,
    asio::awaitable<T> op) {
  auto done =
      co_await nolt::async::with_deadline(clock, limit, detail::phase_outcome(std::move(op)));
  if (!done) co_return std::unexpected(phase_timeout_error(limit, name));
  if (!done->result) co_return std::unexpected(std::move(done->result).error().context(name));
  co_return std::move(done->result);
}

}  // namespace nolt_server::deletion
