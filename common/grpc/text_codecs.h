// The small text forms of the gRPC wire: the percent-encoding of "grpc-message" and the
// "grpc-timeout" value ("1*8DIGIT unit", units H M S m u n).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nolt::grpc {

// Bytes outside 0x20..0x7e, "%" itself and a space at either end become "%XX" (upper-case
// hex): HTTP trims or refuses whitespace at the ends of a field value.
std::string percent_encode(std::string_view message);
// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// nullopt for anything that is not a valid timeout value.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value);
// The shortest exact-or-rounded-up form with at most 8 digits; negative durations give "0n".
std::string format_grpc_timeout(std::chrono::nanoseconds timeout);

}  // namespace nolt::grpc
