#include "common/grpc/base64.h"

#include <array>

namespace nolt::grpc {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;
constexpr std::uint8_t kPad = 0xfe;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  t['='] = kPad;
  return t;
}
constexpr auto kTable = make_table();

// Decodes one group of 2 to 4 values (padding already stripped); returns the byte count.
std::size_t decode_group(const std::uint8_t* v, int n, std::uint8_t* out) {
  std::uint32_t bits = (v[0] << 18) | (v[1] << 12) | (n > 2 ? v[2] << 6 : 0) | (n > 3 ? v[3] : 0);
  out[0] = bits >> 16;
  if (n > 2) out[1] = bits >> 8;
  if (n > 3) out[2] = bits;
  return n - 1;
}

}  // namespace

void base64_encode_to(std::span<const std::uint8_t> in, std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out = base64_encode(bytes, false);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes, bool pad) {
  std::string out(base64_length(bytes.size()), '\0');
  base64_encode_to(bytes, reinterpret_cast<std::uint8_t*>(out.data()));
  if (!pad)
    while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 == 0 && text.ends_with("==")) {
    text.remove_suffix(2);
  } else if (text.size() % 4 == 0 && text.ends_with('=')) {
    text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint8_t group[4];
  std::uint8_t bytes[3];
  int n = 0;
  for (unsigned char c : text) {
    std::uint8_t v = kTable[c];
    if (v >= 64) return std::nullopt;
    group[n++] = v;
    if (n == 4) {
      out.append(reinterpret_cast<char*>(bytes), decode_group(group, 4, bytes));
      n = 0;
    }
  }
  if (n > 0) out.append(reinterpret_cast<char*>(bytes), decode_group(group, n, bytes));
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  auto bytes = base64_decode(standard);
  if (!bytes) return std::nullopt;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  if (base64url_encode({data, bytes->size()}) != text) return std::nullopt;
  return bytes;
}

std::optional<std::size_t> Base64StreamDecoder::feed(std::span<const std::uint8_t> in,
                                                     std::uint8_t* out) {
  std::uint8_t* start = out;
  for (std::uint8_t c : in) {
    std::uint8_t v = kTable[c];
    if (v == kInvalid) return std::nullopt;
    if (v == kPad) {
      // Padding completes a group of 2 or 3 values (one "=" after 3, two after 2).
      if (held_ < 2) return std::nullopt;
      group_[held_++] = kPad;
      if (held_ == 4) {
        int values = group_[2] == kPad ? 2 : 3;
        if (group_[2] == kPad && group_[3] != kPad) return std::nullopt;
        out += decode_group(group_, values, out);
        held_ = 0;
      }
      continue;
    }
    if (held_ > 0 && group_[held_ - 1] == kPad) return std::nullopt;  // data after "=" in a group
    group_[held_++] = v;
    if (held_ == 4) {
      out += decode_group(group_, 4, out);
      held_ = 0;
    }
  }
  return static_cast<std::size_t>(out - start);
}

}  // namespace nolt::grpc
