#include "common/protobuf/writer.h"

#include <cstdint>
#include <cstring>

#include "common/protobuf/message_plan.h"

namespace nolt::protobuf {

namespace {

using Byte = std::uint8_t;

// Reads a varint of input the generated serializer wrote, hence well-formed.
std::uint64_t take_varint(const Byte*& p) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const Byte b = *p++;
    v |= std::uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) return v;
  }
}

// Writes v at out; the bytes written.
std::size_t put_varint(std::uint64_t v, Byte* out) {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<Byte>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<Byte>(v);
  return n;
}

struct Field {
  std::uint32_t number;
  WireType type;
  const Byte* begin;  // the key
  const Byte* value;  // after the key
  const Byte* end;
  std::uint64_t length = 0;  // length-delimited: the content's length
};

Field take_field(const Byte*& p) {
  Field f{};
  f.begin = p;
  const std::uint64_t key = take_varint(p);
  f.number = static_cast<std::uint32_t>(key >> 3);
  f.type = static_cast<WireType>(key & 7);
  f.value = p;
  switch (f.type) {
    case WireType::varint:
      take_varint(p);
      break;
    case WireType::fixed64:
      p += 8;
      break;
    case WireType::fixed32:
      p += 4;
      break;
    default:
      f.length = take_varint(p);
      f.value = p;
      p += f.length;
      break;
  }
  f.end = p;
  return f;
}

bool is_default(const Field& f) {
  if (f.type == WireType::length_delimited) return f.length == 0;
  for (const Byte* q = f.value; q < f.end; ++q) {
    if (*q != 0) return false;  // a varint 0 is one zero byte; -0.0 is no default
  }
  return true;
}

// Compacts the fields in [p, end) towards `out` (never past p), dropping the default key or
// value of each map entry. Trimmed content is never longer than the original, nor is its length
// varint, so every write lands at or before the bytes it is made from; the new end.
Byte* trim_map_entries(const MessagePlan& plan, const Byte* p, const Byte* end, Byte* out) {
  while (p < end) {
    const Field f = take_field(p);
    const FieldPlan* fp = plan.find(f.number);
    const MessagePlan* sub = fp ? fp->sub : nullptr;
    if (!sub || f.type != WireType::length_delimited || !(sub->map_entry || sub->holds_map)) {
      if (out != f.begin) std::memmove(out, f.begin, f.end - f.begin);
      out += f.end - f.begin;
      continue;
    }
    // The content first compacts in place at its own position, then moves behind the new key
    // and length.
    Byte* const content = const_cast<Byte*>(f.value);
    Byte* content_end = content;
    if (sub->map_entry) {
      for (const Byte* q = f.value; q < f.end;) {
        const Field part = take_field(q);
        if (is_default(part)) continue;
        std::memmove(content_end, part.begin, part.end - part.begin);
        content_end += part.end - part.begin;
      }
    } else {
      content_end = trim_map_entries(*sub, f.value, f.end, content);
    }
    const auto length = static_cast<std::size_t>(content_end - content);
    out += put_varint((std::uint64_t{f.number} << 3) | 2, out);
    out += put_varint(length, out);
    std::memmove(out, content, length);
    out += length;
  }
  return out;
}

}  // namespace

std::size_t encode_into(const google::protobuf::Message& message, std::span<std::uint8_t> out) {
  Byte* const begin = out.data();
  Byte* end = message.SerializeWithCachedSizesToArray(begin);
  const MessagePlan& plan = plan_for(*message.GetDescriptor());
  if (plan.holds_map) end = trim_map_entries(plan, begin, end, begin);
  return static_cast<std::size_t>(end - begin);
}

void append_encoded(const google::protobuf::Message& message, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + message.ByteSizeLong());
  const std::size_t written =
      encode_into(message, std::span(reinterpret_cast<Byte*>(out.data()) + at, out.size() - at));
  out.resize(at + written);
}

std::string encode_to_bytes(const google::protobuf::Message& message) {
  std::string out;
  append_encoded(message, out);
  return out;
}

std::size_t encoded_length(const google::protobuf::Message& message) {
  if (!plan_for(*message.GetDescriptor()).holds_map) return message.ByteSizeLong();
  return encode_to_bytes(message).size();
}

}  // namespace nolt::protobuf
