// UTF-8 decoding as the system needs it: strict (no overlong forms, no surrogates, nothing above
// U+10FFFF), one code point at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nolt::utf8 {

// Decodes the sequence at text[i] and advances i past it; returns -1 (i unchanged) when the
// bytes there are not valid UTF-8.
inline int32_t decode(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len;
  int32_t cp;
  int32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + len > text.size()) return -1;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return -1;
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
  i += len;
  return cp;
}

inline bool is_valid(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (decode(text, i) < 0) return false;
  }
  return true;
}

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD, for showing
// byte strings (paths) in messages.
inline std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    if (decode(text, i) < 0) {
      out += "\xEF\xBF\xBD";
      i = start + 1;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace nolt::utf8
