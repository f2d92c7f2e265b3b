// Codec<M>: how the call handlers turn request bytes into M and an M into an answer frame.
// Protobuf messages go through our reader (exact failure texts with the field path) and the
// generated serializer; Buffer is the raw form, for handlers that take the bytes as they are.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

#include <google/protobuf/message.h>

#include "common/core/status.h"
#include "common/grpc/buffer.h"
#include "common/grpc/framing.h"
#include "common/protobuf/reader.h"
#include "common/protobuf/writer.h"

namespace nolt::grpc {

template <typename M>
struct Codec;

template <>
struct Codec<Buffer> {
  static StatusResult<Buffer> decode(const Buffer& bytes, Buffer = {}) { return bytes; }
  static StatusResult<Buffer> encode(const Buffer& message) { return frame_bytes(message.bytes()); }
};

Status decode_failure_status(const protobuf::DecodeError& error);

template <typename M>
requires std::derived_from<M, google::protobuf::Message>
struct Codec<M> {
  // Into `message`, cleared first: a message decoded into again keeps the memory of its fields
  // (repeated elements, string objects) instead of allocating each anew.
  static StatusResult<M> decode(const Buffer& bytes, M message = M()) {
    message.Clear();
    if (auto r = protobuf::merge_message(message, bytes.view()); !r)
      return std::unexpected(decode_failure_status(r.error()));
    return message;
  }
  // Serialised once, straight into the frame; map entries are trimmed there in place.
  static StatusResult<Buffer> encode(const M& message) {
    return frame_message_within(message.ByteSizeLong(), [&](std::span<std::uint8_t> out) {
      return protobuf::encode_into(message, out);
    });
  }
};

}  // namespace nolt::grpc
