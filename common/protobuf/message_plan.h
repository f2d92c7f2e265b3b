// The decoding plan of one message type, derived once from its descriptor: per field number the
// wire form it takes and the name failures are reported under (the oneof's name for a oneof
// member). Plans are built on first use, shared by all threads and never freed.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Descriptor;
}

namespace nolt {

enum class WireType : std::uint8_t {
  varint = 0,
  fixed64 = 1,
  length_delimited = 2,
  start_group = 3,
  end_group = 4,
  fixed32 = 5,
};

// The name a decoding failure gives a wire type ("Varint", "LengthDelimited", ...).
std::string_view wire_type_name(WireType type);

struct MessagePlan;

struct FieldPlan {
  enum class Kind : std::uint8_t { unknown, varint, fixed32, fixed64, string, bytes, message };

  Kind kind = Kind::unknown;
  // A repeated number: accepted packed (length-delimited) and one element per field.
  bool packable = false;
  // kind == message: the embedded message or map entry.
  const MessagePlan* sub = nullptr;
  std::string_view path_name;

  WireType wire_type() const;
};

struct MessagePlan {
  std::string_view name;
  // Map entries are no level of their own in a failure's path.
  bool map_entry = false;
  // Some field, here or in an embedded message, is a map.
  bool holds_map = false;
  // Indexed by field number; numbers past the end are unknown.
  std::vector<FieldPlan> fields;

  const FieldPlan* find(std::uint32_t number) const {
    return number < fields.size() && fields[number].kind != FieldPlan::Kind::unknown
               ? &fields[number]
               : nullptr;
  }
};

const MessagePlan& plan_for(const google::protobuf::Descriptor& descriptor);

}  // namespace nolt
