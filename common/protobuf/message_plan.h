// The decoding plan of one message type, derived once from its descriptor: per field number the
// wire form it takes and the name failures are reported under (the oneof's name for a oneof
// member), and for the types the reader fills itself (filled_types.h) how each field is stored.
// Plans are built on first use, shared by all threads and never freed.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Descriptor;
class Message;
class Reflection;
}  // namespace google::protobuf

namespace nolt::protobuf {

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

// How a checked field goes into a generated message of its type, as its generated parser would
// put it there; the one member its wire form takes is set. A repeated field's stores add.
struct FieldStore {
  using Message = google::protobuf::Message;
  void (*varint)(Message&, std::uint64_t) = nullptr;
  void (*fixed)(Message&, const std::uint8_t*) = nullptr;  // 4 or 8 bytes, little-endian
  void (*bytes)(Message&, std::string_view) = nullptr;
  // The embedded message the field's content merges into (a new element when repeated).
  Message& (*open)(Message&) = nullptr;
};

struct FieldPlan {
  enum class Kind : std::uint8_t { unknown, varint, fixed32, fixed64, string, bytes, message };

  Kind kind = Kind::unknown;
  // A repeated number: accepted packed (length-delimited) and one element per field.
  bool packable = false;
  // kind == message: the embedded message or map entry.
  const MessagePlan* sub = nullptr;
  // The wire type of one element: what `kind` takes.
  WireType wire = WireType::length_delimited;
  std::string_view path_name;
  FieldStore store;
};

struct MessagePlan {
  std::string_view name;
  // Map entries are no level of their own in a failure's path.
  bool map_entry = false;
  // Some field, here or in an embedded message, is a map.
  bool holds_map = false;
  // Set when the reader fills messages of this generated type itself: every field, and every
  // field of the messages embedded in it, has its store. Only a message whose reflection is
  // this one is that generated type (a dynamic message of the same descriptor is not).
  const google::protobuf::Reflection* filled_reflection = nullptr;
  // Indexed by field number; numbers past the end are unknown.
  std::vector<FieldPlan> fields;
  // By one-byte key: the number of the known field whose element wire type the key has, or 0.
  // Such a key needs none of the checks of a key read in full.
  std::array<std::uint8_t, 128> one_byte_keys{};

  const FieldPlan* find(std::uint32_t number) const {
    return number < fields.size() && fields[number].kind != FieldPlan::Kind::unknown
               ? &fields[number]
               : nullptr;
  }
};

const MessagePlan& plan_for(const google::protobuf::Descriptor& descriptor);

}  // namespace nolt::protobuf
