// Base64 of the standard alphabet (RFC 4648 section 4), as gRPC uses it: binary metadata
// ("-bin" headers, sent unpadded, read padded or not) and the gRPC-web text bodies, which are a
// concatenation of padded segments and must be decoded as they arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nolt::grpc {

std::string base64_encode(std::span<const std::uint8_t> bytes, bool pad = true);
inline std::string base64_encode(std::string_view bytes, bool pad = true) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                       pad);
}
// The URL-safe alphabet ("-" and "_" for "+" and "/"), without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// The inverse of base64url_encode and nothing else: no padding, no standard-alphabet characters,
// zero trailing bits; so equal texts and equal bytes go together.
std::optional<std::string> base64url_decode(std::string_view text);
// Writes the encoding of `bytes` to `out`, which must hold base64_length(bytes.size()) bytes.
void base64_encode_to(std::span<const std::uint8_t> bytes, std::uint8_t* out);
constexpr std::size_t base64_length(std::size_t n) {
  return (n + 2) / 3 * 4;
}

// Padded or unpadded; nullopt on any character outside the alphabet or a malformed end.
std::optional<std::string> base64_decode(std::string_view text);

// Decodes a body that arrives in pieces of any size. Each segment ends at its padding or at the
// end of the body; a new segment may follow padding.
class Base64StreamDecoder {
 public:
  // Decodes `in` and writes the bytes to `out` (which holds at least decoded_capacity(in.size())
  // bytes); returns how many were written, or nullopt when the text is not base64.
  std::optional<std::size_t> feed(std::span<const std::uint8_t> in, std::uint8_t* out);
  // True when the text so far ends on a complete group, as a well-formed body must.
  bool at_boundary() const { return held_ == 0; }
  static constexpr std::size_t decoded_capacity(std::size_t n) { return (n + 3) / 4 * 3 + 3; }

 private:
  std::uint8_t group_[4] = {};
  int held_ = 0;
};

}  // namespace nolt::grpc
