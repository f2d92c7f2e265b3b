#include "common/grpc/text_codecs.h"

#include <cstdint>

#include "common/core/hex.h"

namespace nolt::grpc {
std::string percent_encode(std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    unsigned char c = message[i];
    // A space at either end would be trimmed (or refused) as field-value whitespace.
    bool edge_space = c == ' ' && (i == 0 || i + 1 == message.size());
    if (c >= 0x20 && c <= 0x7e && c != '%' && !edge_space) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value) {
  using namespace std::chrono;
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  switch (value.back()) {
    case 'H':
      return hours(n);
    case 'M':
      return minutes(n);
    case 'S':
      return seconds(n);
    case 'm':
      return milliseconds(n);
    case 'u':
      return microseconds(n);
    case 'n':
      return nanoseconds(n);
    default:
      return std::nullopt;
  }
}

std::string format_grpc_timeout(std::chrono::nanoseconds timeout) {
  constexpr std::int64_t kMax = 99'999'999;
  struct Unit {
    std::int64_t nanos;
    char suffix;
  };
  static constexpr Unit kUnits[] = {{1, 'n'},
                                    {1'000, 'u'},
                                    {1'000'000, 'm'},
                                    {1'000'000'000, 'S'},
                                    {60'000'000'000, 'M'},
                                    {3'600'000'000'000, 'H'}};
  std::int64_t ns = timeout.count() < 0 ? 0 : timeout.count();
  for (const Unit& u : kUnits) {
    std::int64_t v = (ns + u.nanos - 1) / u.nanos;  // round up: never promise more time
    if (v <= kMax) return std::to_string(v) + u.suffix;
  }
  return std::to_string(kMax) + 'H';
}

}  // namespace nolt::grpc
