// A gRPC status as calls end with it: a code in gRPC's numbering, a message, extra metadata
// (sent as headers or trailers beside "grpc-status") and optional details (binary, sent as
// "grpc-status-details-bin"). Handlers answer `StatusResult<Answer>`; a status made by the
// request checks carries no metadata and no details.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace nolt {

enum class StatusCode : std::uint8_t {
  ok = 0,
  cancelled = 1,
  unknown = 2,
  invalid_argument = 3,
  deadline_exceeded = 4,
  not_found = 5,
  already_exists = 6,
  permission_denied = 7,
  resource_exhausted = 8,
  failed_precondition = 9,
  aborted = 10,
  out_of_range = 11,
  unimplemented = 12,
  internal = 13,
  unavailable = 14,
  data_loss = 15,
  unauthenticated = 16,
};

// The upper-case gRPC name, for logs ("INVALID_ARGUMENT").
std::string_view to_string(StatusCode code);

struct Status {
  using Metadata = std::vector<std::pair<std::string, std::string>>;

  StatusCode code = StatusCode::ok;
  std::string message;
  Metadata metadata;
  std::optional<std::string> details;

  Status() = default;
  Status(StatusCode c, std::string m) : code(c), message(std::move(m)) {}

  template <typename... Args>
  requires(sizeof...(Args) > 0) static Status
      format(StatusCode c, fmt::format_string<Args...> f, Args&&... args) {
    return Status(c, fmt::format(f, std::forward<Args>(args)...));
  }

  bool ok() const { return code == StatusCode::ok; }
  int code_number() const { return static_cast<int>(code); }

  friend bool operator==(const Status&, const Status&) = default;
};

template <typename T = void>
using StatusResult = std::expected<T, Status>;

}  // namespace nolt

template <>
struct fmt::formatter<nolt::Status> : fmt::formatter<std::string_view> {
  // "INVALID_ARGUMENT (3): run_name must be ..." for logs.
  auto format(const nolt::Status& s, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{} ({}): {}", nolt::to_string(s.code), s.code_number(),
                          s.message);
  }
};
