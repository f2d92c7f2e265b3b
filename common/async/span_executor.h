// Carrying a logging span (common/core/log_span.h) across a coroutine's suspensions.
//
// A thread's current span cannot simply be set around a co_await: the thread goes on to run
// other tasks meanwhile. co_await in_span(span, work) instead runs `work` as a task of its own
// on SpanExecutor(caller's executor, span), which makes the span current around every handler
// it runs and restores the previous one after. So each resumption of `work`, and every coroutine
// that `work` awaits or spawns on its own executor, logs inside the span, while work handed to
// other executors (run_blocking's pool, another strand) does not carry it. Cancellation and
// exceptions pass through as with co_spawn. A null span runs `work` in place, at no cost.
// (Asio offers no way to change a running coroutine's executor in place; the task's start and
// end cost less than what the wrapper adds to the resumptions, which is what is kept small.)
//
//   auto answer = co_await in_span(NOLT_SPAN(info, "nolt_server::query", "get_run"), body());
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "common/async/asio.h"
#include "common/core/log_span.h"

namespace nolt::async {

template <typename Inner>
class SpanExecutor {
 public:
  SpanExecutor(Inner inner, log::SpanRef span) noexcept
      : inner_(std::move(inner)), span_(std::move(span)) {}

  const Inner& inner() const noexcept { return inner_; }
  const log::SpanRef& span() const noexcept { return span_; }

  // Queries go to the inner executor; requirements and preferences keep the span.
  template <typename Property>
  decltype(auto) query(
      const Property& p) const requires asio::can_query<const Inner&, Property>::value {
    return asio::query(inner_, p);
  }

  template <typename Property>
  auto require(const Property& p) const requires asio::can_require<const Inner&, Property>::value {
    using Required = std::decay_t<typename asio::require_result<const Inner&, Property>::type>;
    return SpanExecutor<Required>(asio::require(inner_, p), span_);
  }

  template <typename Property>
  auto prefer(const Property& p) const requires asio::can_prefer<const Inner&, Property>::value {
    using Preferred = std::decay_t<typename asio::prefer_result<const Inner&, Property>::type>;
    return SpanExecutor<Preferred>(asio::prefer(inner_, p), span_);
  }

  template <typename F>
  void execute(F&& f) const {
    inner_.execute(Entered<std::decay_t<F>>{span_, std::forward<F>(f)});
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_ == b.span_;
  }

 private:
  template <typename F>
  struct Entered {
    log::SpanRef span;
    F f;
    void operator()() {
      log::SpanScope scope(span.get());
      f();
    }
  };

  Inner inner_;
  log::SpanRef span_;
};

namespace detail {

// The executors tasks run on: spawn()'s strand per task, and a strand on an io_context. A span
// wraps these as they are rather than type-erased, so that each of its resumptions (a require
// or prefer of the wrapper, then its execute) copies the strand without another allocation.
using TaskStrand = asio::strand<asio::any_io_executor>;
using ContextStrand = asio::strand<asio::io_context::executor_type>;

template <typename Inner>
const Inner* spanned_inner(const asio::any_io_executor& ex) {
  auto* spanned = ex.target<SpanExecutor<Inner>>();
  return spanned ? &spanned->inner() : nullptr;
}

}  // namespace detail

// The executor `ex` wraps when it is a span's, else `ex`: code that asks whether it runs on a
// given executor compares this.
inline asio::any_io_executor without_span(asio::any_io_executor ex) {
  using namespace detail;
  if (auto* inner = spanned_inner<TaskStrand>(ex)) return *inner;
  if (auto* inner = spanned_inner<ContextStrand>(ex)) return *inner;
  if (auto* inner = spanned_inner<asio::any_io_executor>(ex)) return *inner;
  return ex;
}

namespace detail {

// `work` as a task on SpanExecutor(ex, span), its completion resuming the caller.
template <typename T>
asio::awaitable<T> spawn_in_span(asio::any_io_executor ex, log::SpanRef span,
                                 asio::awaitable<T> work) {
  auto in = [&]<typename Inner>(Inner inner) {
    return asio::co_spawn(SpanExecutor<Inner>(std::move(inner), std::move(span)), std::move(work),
                          asio::use_awaitable);
  };
  if (auto* strand = ex.target<TaskStrand>()) return in(*strand);
  if (auto* strand = ex.target<ContextStrand>()) return in(*strand);
  return in(std::move(ex));
}

template <typename T>
asio::awaitable<T> run_in_span(log::SpanRef span, asio::awaitable<T> work) {
  // The task's last handler resumes this frame in place (co_spawn dispatches its completion),
  // still inside the task's span: the caller's span is made current again before going on.
  const log::Span* caller = log::current_span();
  auto ex = without_span(co_await asio::this_coro::executor);
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await spawn_in_span(std::move(ex), std::move(span), std::move(work));
      out.emplace(true);
    } else {
      out.emplace(co_await spawn_in_span(std::move(ex), std::move(span), std::move(work)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  log::detail::exchange_current_span(caller);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*out);
}

}  // namespace detail

template <typename T>
asio::awaitable<T> in_span(log::SpanRef span, asio::awaitable<T> work) {
  if (!span) return work;  // not even a frame of its own
  return detail::run_in_span(std::move(span), std::move(work));
}

}  // namespace nolt::async
