#include "common/core/escape.h"

namespace nolt {

void ByteEscaper::append(std::string& out, std::string_view s) const {
  constexpr char kHexDigits[] = "0123456789abcdef";
  size_t plain = 0;  // where the run of bytes written as themselves began
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::string_view replacement = table_[b];
    if (replacement.empty() && (b >= 0x20 || control_ == Control::keep)) continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    if (!replacement.empty()) {
      out += replacement;
    } else {
      out += control_ == Control::hex ? "\\x" : "\\u00";
      out += kHexDigits[b >> 4];
      out += kHexDigits[b & 0xf];
    }
  }
  out.append(s, plain);
}

std::string ByteEscaper::operator()(std::string_view s) const {
  std::string out;
  out.reserve(s.size());
  append(out, s);
  return out;
}

}  // namespace nolt
