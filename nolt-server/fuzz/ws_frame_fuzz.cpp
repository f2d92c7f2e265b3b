// Fuzz target of the dashboard websocket's request frames: a message is refused exactly when it
// is shorter than its header, its path runs past its end or the path is not UTF-8 (checked here
// by a decoder of its own), and what is read is what request_frame writes back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "nolt-server/src/websocket/ws_proxy_frame.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "websocket frame fuzz: %s\n", what);
  std::abort();
}

// Shortest forms only, no surrogates, nothing past U+10FFFF.
bool utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t c;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xe0) == 0xc0) {
      n = 2, c = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      n = 3, c = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      n = 4, c = b & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xc0) != 0x80) return false;
      c = c << 6 | (t & 0x3f);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[n] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const auto frame = nolt_server::websocket::parse_request_frame(message);
  const bool fits = size >= 6 && size - 6 >= (std::size_t{data[4]} | std::size_t{data[5]} << 8);
  check(frame.has_value() == (fits && utf8(message.substr(6, data[4] | data[5] << 8))),
        "refusal differs from the frame rules");
  if (frame) {
    check(nolt_server::websocket::request_frame(frame->id, frame->path, frame->body) == message,
          "the frame does not write back to the message");
  }
  return 0;
}
