// Frames of the dashboard websocket channel.
//
// Request (browser to server), one binary message:
//   u32 LE request id | u16 LE path length L | L bytes of UTF-8 method path | protobuf body
// Answer (server to browser), one binary message:
//   u32 LE request id (0 in pushes) | status byte (0 or a gRPC code) | answer bytes or status text
//
// The server neither reserves nor checks request ids. A parsed frame borrows the bytes of the
// message it came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "common/core/status.h"

namespace nolt_server::websocket {

struct RequestFrame {
  std::uint32_t id = 0;
  std::string_view path;
  std::string_view body;
};

// Nothing when the message is shorter than 6 bytes, the path runs past its end, or the path is
// not UTF-8.
std::optional<RequestFrame> parse_request_frame(std::string_view message);

// The request frame the browser sends (used by tests and peers).
std::string request_frame(std::uint32_t id, std::string_view path, std::string_view body);

// Answer frames, each built into one buffer of exactly its size. Messages are encoded by our
// writer (map entries leave out default keys and values).
std::string ws_frame(std::uint32_t id, const google::protobuf::Message& answer);
std::string ws_frame(std::uint32_t id, const nolt::Status& status);

}  // namespace nolt_server::websocket
