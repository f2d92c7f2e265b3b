#include "common/grpc/grpc_web.h"

#include <cstring>
#include <iterator>
#include <string>

#include "common/core/enum_names.h"
#include "common/grpc/base64.h"
#include "common/grpc/framing.h"

namespace nolt::grpc {

std::optional<Wire> grpc_web_wire(std::string_view content_type) {
  if (content_type == "application/grpc-web" || content_type == "application/grpc-web+proto")
    return Wire::web;
  if (content_type == "application/grpc-web-text" ||
      content_type == "application/grpc-web-text+proto")
    return Wire::web_text;
  return std::nullopt;
}

std::string_view answer_content_type(Wire wire) {
  static constexpr std::string_view kTypes[] = {
      "application/grpc", "application/grpc-web+proto", "application/grpc-web-text+proto"};
  static_assert(std::size(kTypes) == static_cast<std::size_t>(Wire::web_text) + 1);
  return enum_name(wire, kTypes, "application/grpc");
}

Buffer web_trailers_frame(const Metadata& trailers) {
  std::string block;
  for (const auto& [k, v] : trailers) {
    block += k;
    block += ": ";
    block += v;
    block += "\r\n";
  }
  std::span<std::uint8_t> out;
  Buffer frame = Buffer::allocate(kFramePrefix + block.size(), &out);
  put_prefix(0x80, static_cast<std::uint32_t>(block.size()), out.data());
  std::memcpy(out.data() + kFramePrefix, block.data(), block.size());
  return frame;
}

Buffer web_text_encode(const Buffer& bytes) {
  std::span<std::uint8_t> out;
  Buffer text = Buffer::allocate(base64_length(bytes.size()), &out);
  base64_encode_to(bytes.bytes(), out.data());
  return text;
}

}  // namespace nolt::grpc
