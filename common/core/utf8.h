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

// Length of the maximal subpart at text[i], which does not decode: the longest prefix of a
// well-formed sequence found there, or 1 when the byte starts none (Unicode's table of
// well-formed byte sequences: E0 needs A0..BF next, ED 80..9F, F0 90..BF, F4 80..8F).
inline size_t maximal_subpart(std::string_view text, size_t i) {
  auto b0 = static_cast<unsigned char>(text[i]);
  size_t len;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 1;
  }
  size_t n = 1;
  while (n < len && i + n < text.size()) {
    auto b = static_cast<unsigned char>(text[i + n]);
    if (b < lo || b > hi) break;
    lo = 0x80, hi = 0xbf;
    ++n;
  }
  return n;
}

// The text with every maximal ill-formed subpart replaced by one U+FFFD, valid parts unchanged:
// for byte strings shown in messages (paths) and for text stored from outside.
inline std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    if (decode(text, i) >= 0) {
      out.append(text.substr(start, i - start));
    } else {
      out.append("\xEF\xBF\xBD");
      i += maximal_subpart(text, i);
    }
  }
  return out;
}

}  // namespace nolt::utf8
