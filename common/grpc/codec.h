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
#include "common/protobuf/message_plan.h"
#include "common/protobuf/reader.h"
#include "common/protobuf/writer.h"

namespace nolt::grpc {

template <typename M>
struct Codec;

template <>
struct Codec<Buffer> {
  static StatusResult<Buffer> decode(const Buffer& bytes) { return bytes; }
  static StatusResult<Buffer> encode(const Buffer& message) { return frame_bytes(message.bytes()); }
};

Status decode_failure_status(const DecodeError& error);

template <typename M>
requires std::derived_from<M, google::protobuf::Message>
struct Codec<M> {
  static StatusResult<M> decode(const Buffer& bytes) {
    M message;
    if (auto r = merge_message(message, bytes.view()); !r)
      return std::unexpected(decode_failure_status(r.error()));
    return message;
  }
  // Straight into the frame, except for the messages with maps, whose entries our writer trims.
  static StatusResult<Buffer> encode(const M& message) {
    if (!plan_for(*M::descriptor()).holds_map) {
      return frame_message(message.ByteSizeLong(), [&](std::span<std::uint8_t> out) {
        message.SerializeWithCachedSizesToArray(out.data());
      });
    }
    std::string bytes = encode_to_bytes(message);
    return frame_message(bytes.size(), [&](std::span<std::uint8_t> out) {
      std::copy(bytes.begin(), bytes.end(), out.begin());
    });
  }
};

}  // namespace nolt::grpc
