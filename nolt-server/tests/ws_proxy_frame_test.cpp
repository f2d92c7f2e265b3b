/*
 * Pins the byte layout of the two websocket frame kinds. Requests are parsed from literal bytes,
 * then built by request_frame and parsed back, so builder and parser must agree. Answers are built
 * by ws_frame from a protobuf message or from a Status and compared byte for byte.
 */
#include "nolt-server/src/websocket/ws_proxy_frame.h"

#include <gtest/gtest.h>

#include "proto/nolt.pb.h"

namespace nolt_server {
namespace {

using namespace std::string_literals;

// A request is a 4-byte id and a 2-byte path length, both little-endian, then the path and the
// rest as body. In the high-byte case the length bytes 00 01 mean 256, with two bytes left.
TEST(WsRequestFrame, Parse) {
  struct Case {
    std::string name;
    std::string message;
    bool ok;
    std::uint32_t id = 0;
    std::string path = "";
    std::string body = "";
  };
  const Case cases[] = {
      {"six bytes, empty path", "\x07\0\0\0\0\0"s, true, 7, "", ""},
      {"five bytes", "\x07\0\0\0\0"s, false},
      {"empty", "", false},
      {"path and body", "\x01\x02\x03\x04\x03\0abc\x0a\x01x"s, true, 0x04030201, "abc",
       "\x0a\x01x"},
      {"path fills the rest", "\xff\xff\xff\xff\x02\0ab"s, true, 0xffffffff, "ab", ""},
      {"path one past the end", "\0\0\0\0\x03\0ab"s, false},
      {"path length high byte",
       "\0\0\0\0\0\x01"
       "ab"s,
       false},
      {"path not UTF-8", "\0\0\0\0\x02\0\xc3\x28"s, false},
      {"UTF-8 path", "\0\0\0\0\x02\0\xc3\xa9"s, true, 0, "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = websocket::parse_request_frame(c.message);
    ASSERT_EQ(frame.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(frame->id, c.id);
    EXPECT_EQ(frame->path, c.path);
    EXPECT_EQ(frame->body, c.body);
  }
}

TEST(WsRequestFrame, RoundTripsThroughTheBuilder) {
  // 300 is 0x012c, so both length bytes are non-zero and a swapped order would show.
  std::string path(300, 'p');
  auto bytes = websocket::request_frame(0x01020304, path, "body");
  auto frame = websocket::parse_request_frame(bytes);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->id, 0x01020304u);
  EXPECT_EQ(frame->path, path);
  EXPECT_EQ(frame->body, "body");
  // The parsed views point into the message: the body is not copied.
  EXPECT_EQ(frame->body.data(), bytes.data() + 6 + path.size());
}

TEST(WsAnswerFrame, MessageAndStatus) {
  nolt::ListProjectsResponse answer;
  answer.add_project_ids("p");
  EXPECT_EQ(websocket::ws_frame(0x0a0b0c0d, answer), "\x0d\x0c\x0b\x0a\0\x0a\x01p"s);
  EXPECT_EQ(websocket::ws_frame(1, nolt::ListProjectsResponse()), "\x01\0\0\0\0"s);
  // For a Status the fifth byte is its code, here 12, and the payload is the bare message text
  // instead of a protobuf message.
  EXPECT_EQ(websocket::ws_frame(
                2, nolt::Status(nolt::StatusCode::unimplemented, "not proxied over ws: /x")),
            "\x02\0\0\0\x0cnot proxied over ws: /x"s);
  nolt::RunVersionsEvent resync_only;
  resync_only.set_resync(true);
  EXPECT_EQ(websocket::ws_frame(0, resync_only), "\0\0\0\0\0\x28\x01"s);
}

}  // namespace
}  // namespace nolt_server
