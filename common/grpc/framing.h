// The gRPC length-prefixed message: 1 byte compressed flag, 4 bytes big-endian length, then the
// message. Answers are framed in one allocation with the prefix in front, so the socket writes
// the encoder's own bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/core/status.h"
#include "common/grpc/buffer.h"

namespace nolt::grpc {

inline constexpr std::size_t kFramePrefix = 5;
inline constexpr std::size_t kDefaultReceiveLimit = 4194304;
inline constexpr std::uint64_t kMaxFrameLength = 0xffffffffull;

inline void put_prefix(std::uint8_t flag, std::uint32_t length, std::uint8_t* out) {
  out[0] = flag;
  out[1] = static_cast<std::uint8_t>(length >> 24);
  out[2] = static_cast<std::uint8_t>(length >> 16);
  out[3] = static_cast<std::uint8_t>(length >> 8);
  out[4] = static_cast<std::uint8_t>(length);
}

inline std::uint32_t get_length(const std::uint8_t* prefix) {
  return (std::uint32_t{prefix[1]} << 24) | (std::uint32_t{prefix[2]} << 16) |
         (std::uint32_t{prefix[3]} << 8) | prefix[4];
}

// A frame of `length` message bytes written by `write` (which gets exactly that many bytes).
// Lengths of 4294967296 or more cannot be framed: the status the answer must end with.
Status frame_too_large_status(std::uint64_t length);
template <typename Write>
StatusResult<Buffer> frame_message(std::uint64_t length, Write&& write) {
  if (length > kMaxFrameLength) return std::unexpected(frame_too_large_status(length));
  std::span<std::uint8_t> out;
  Buffer frame = Buffer::allocate(kFramePrefix + length, &out);
  put_prefix(0, static_cast<std::uint32_t>(length), out.data());
  write(out.subspan(kFramePrefix));
  return frame;
}
// As frame_message, for an encoder that knows a bound of its length: write returns the bytes it
// wrote, at most `bound`.
template <typename Write>
StatusResult<Buffer> frame_message_within(std::uint64_t bound, Write&& write) {
  if (bound > kMaxFrameLength) return std::unexpected(frame_too_large_status(bound));
  std::span<std::uint8_t> out;
  Buffer frame = Buffer::allocate(kFramePrefix + bound, &out);
  const std::size_t length = write(out.subspan(kFramePrefix));
  put_prefix(0, static_cast<std::uint32_t>(length), out.data());
  return frame.slice(0, kFramePrefix + length);
}
inline Buffer frame_bytes(std::span<const std::uint8_t> message) {
  return *frame_message(message.size(), [&](std::span<std::uint8_t> out) {
    if (!message.empty()) std::copy(message.begin(), message.end(), out.begin());
  });
}
inline Buffer frame_bytes(std::string_view message) {
  return frame_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}
// The message of a frame made by frame_message, sharing its block.
inline Buffer frame_payload(const Buffer& frame) {
  return frame.slice(kFramePrefix, frame.size() - kFramePrefix);
}

// Which side reads: the failure texts name the direction of the stream.
enum class Direction { request, response };

// The statuses of a bad frame prefix, in the order they are checked; nullopt when it is good.
std::optional<Status> check_prefix(const std::uint8_t* prefix, std::size_t limit,
                                   Direction direction);
Status unexpected_eof_status();

}  // namespace nolt::grpc
