// Errors are values: a chain of context messages, outermost first, plus a kind for callers that
// must classify a failure (retry on network errors, map SQLSTATEs to statuses, ...).
//
//   Result<Config> read_config(const std::string& path);
//   ...
//   if (!r) return std::unexpected(std::move(r).error().context("reading {}", path));
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace nolt {

enum class ErrorKind {
  other,
  network,       // connection refused, reset, DNS, TLS handshake
  timeout,       // a bounded wait expired
  not_found,
  invalid_data,  // undecodable or malformed input
  sqlstate,      // PostgreSQL answered with an error; code() holds the SQLSTATE
  pool_timeout,  // no pooled connection within the acquire time-out
  pool_closed,
  io,            // local I/O or protocol failure talking to a store
  server,        // a store answered with an error; code() holds its code
  cancelled,
};

std::string_view to_string(ErrorKind kind);

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other, std::string code = {})
      : kind_(kind), code_(std::move(code)) {
    chain_.push_back(std::move(message));
  }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Wraps this error in an outer message; kind and code are kept.
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  Error context(std::string message) const& { return Error(*this).context(std::move(message)); }
  template <typename... Args>
    requires(sizeof...(Args) > 0)
  Error context(fmt::format_string<Args...> f, Args&&... args) && {
    return std::move(*this).context(fmt::format(f, std::forward<Args>(args)...));
  }

  Error& with_kind(ErrorKind kind, std::string code = {}) {
    kind_ = kind;
    code_ = std::move(code);
    return *this;
  }

  ErrorKind kind() const { return kind_; }
  // The SQLSTATE, the store's error code, or what raised a time-out, when the kind has one.
  const std::string& code() const { return code_; }
  // Outermost message.
  const std::string& message() const { return chain_.front(); }
  // Outermost first; never empty.
  const std::vector<std::string>& chain() const { return chain_; }
  // The innermost message: what actually went wrong.
  const std::string& root_cause() const { return chain_.back(); }

  // The chain joined by ": ", as `nolt` prints it after "error: ".
  std::string to_string() const;
  // The report of a failed server start: "Error: outer", then "Caused by:" and the causes.
  std::string report() const;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_;
  std::string code_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected(Error(std::move(message), kind));
}
template <typename... Args>
  requires(sizeof...(Args) > 0)
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace nolt

template <>
struct fmt::formatter<nolt::Error> : fmt::formatter<std::string_view> {
  auto format(const nolt::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

// Propagation: the value of a Result, or return its error from the enclosing function.
// NOLT_CO_TRY does the same from a coroutine. Never put a co_await inside either: g++ 12 crashes
// on a co_await within a statement expression. Await into a variable first.
#define NOLT_TRY(expr)                                                         \
  ({                                                                           \
    auto&& nolt_try_r_ = (expr);                                               \
    if (!nolt_try_r_) return std::unexpected(std::move(nolt_try_r_).error()); \
    std::move(nolt_try_r_).value();                                            \
  })
#define NOLT_CO_TRY(expr)                                                         \
  ({                                                                              \
    auto&& nolt_try_r_ = (expr);                                                  \
    if (!nolt_try_r_) co_return std::unexpected(std::move(nolt_try_r_).error()); \
    std::move(nolt_try_r_).value();                                               \
  })

// The same for an awaited Result, as plain statements so that the co_await stays outside a
// statement expression.
//
//   NOLT_CO_LET(rows, conn.query(sql, params));   // declares `rows`, or returns the error
//   NOLT_CO_CHECK(tx.commit());                   // drops the value, or returns the error
#define NOLT_CO_LET(name, expr)                                                      \
  auto name##_result_ = co_await (expr);                                             \
  if (!name##_result_) co_return std::unexpected(std::move(name##_result_).error()); \
  auto name = std::move(name##_result_).value()

#define NOLT_CO_CHECK(expr)                                                                    \
  do {                                                                                         \
    auto nolt_check_result_ = co_await (expr);                                                 \
    if (!nolt_check_result_) co_return std::unexpected(std::move(nolt_check_result_).error()); \
  } while (0)
