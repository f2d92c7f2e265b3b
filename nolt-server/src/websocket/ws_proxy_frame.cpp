#include "nolt-server/src/websocket/ws_proxy_frame.h"

#include "common/core/env.h"
#include "common/protobuf/writer.h"

namespace nolt_server::websocket {
namespace {

constexpr std::size_t kRequestHeader = 6;
constexpr std::size_t kAnswerHeader = 5;

std::uint32_t load_u32(std::string_view b) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[3])) << 24;
}

void store_u32(char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string answer_header(std::uint32_t id, std::uint8_t status, std::size_t payload) {
  std::string frame;
  frame.reserve(kAnswerHeader + payload);
  frame.resize(kAnswerHeader);
  store_u32(frame.data(), id);
  frame[4] = static_cast<char>(status);
  return frame;
}

}  // namespace

std::optional<RequestFrame> parse_request_frame(std::string_view message) {
  if (message.size() < kRequestHeader) return std::nullopt;
  std::size_t path_len = static_cast<unsigned char>(message[4]) |
                         static_cast<std::size_t>(static_cast<unsigned char>(message[5])) << 8;
  if (message.size() - kRequestHeader < path_len) return std::nullopt;
  RequestFrame frame{load_u32(message), message.substr(kRequestHeader, path_len),
                     message.substr(kRequestHeader + path_len)};
  if (!nolt::env::is_valid_utf8(frame.path)) return std::nullopt;
  return frame;
}

std::string request_frame(std::uint32_t id, std::string_view path, std::string_view body) {
  std::string frame(kRequestHeader, '\0');
  store_u32(frame.data(), id);
  frame[4] = static_cast<char>(path.size() & 0xff);
  frame[5] = static_cast<char>((path.size() >> 8) & 0xff);
  frame.append(path);
  frame.append(body);
  return frame;
}

std::string ws_frame(std::uint32_t id, const google::protobuf::Message& answer) {
  std::string frame = answer_header(id, 0, nolt::protobuf::encoded_length(answer));
  nolt::protobuf::append_encoded(answer, frame);
  return frame;
}

std::string ws_frame(std::uint32_t id, const nolt::Status& status) {
  std::string frame =
      answer_header(id, static_cast<std::uint8_t>(status.code), status.message.size());
  frame.append(status.message);
  return frame;
}

}  // namespace nolt_server::websocket
