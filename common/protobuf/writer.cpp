#include "common/protobuf/writer.h"

#include <cstdint>

#include "common/protobuf/message_plan.h"

namespace nolt {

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

void put_varint(std::uint64_t v, std::string& out) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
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

void append_with_length(std::uint32_t number, const std::string& content, std::string& out) {
  put_varint((std::uint64_t{number} << 3) | 2, out);
  put_varint(content.size(), out);
  out += content;
}

void trim_map_entries(const MessagePlan& plan, const Byte* p, const Byte* end, std::string& out) {
  while (p < end) {
    const Field f = take_field(p);
    const FieldPlan* fp = plan.find(f.number);
    const MessagePlan* sub = fp ? fp->sub : nullptr;
    if (!sub || f.type != WireType::length_delimited || !(sub->map_entry || sub->holds_map)) {
      out.append(reinterpret_cast<const char*>(f.begin), f.end - f.begin);
      continue;
    }
    std::string content;
    if (sub->map_entry) {
      for (const Byte* q = f.value; q < f.end;) {
        const Field part = take_field(q);
        if (!is_default(part))
          content.append(reinterpret_cast<const char*>(part.begin), part.end - part.begin);
      }
    } else {
      trim_map_entries(*sub, f.value, f.end, content);
    }
    append_with_length(f.number, content, out);
  }
}

}  // namespace

void append_encoded(const google::protobuf::Message& message, std::string& out) {
  const MessagePlan& plan = plan_for(*message.GetDescriptor());
  if (!plan.holds_map) {
    message.AppendToString(&out);
    return;
  }
  const std::string generated = message.SerializeAsString();
  const Byte* p = reinterpret_cast<const Byte*>(generated.data());
  trim_map_entries(plan, p, p + generated.size(), out);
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

}  // namespace nolt
