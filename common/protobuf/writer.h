// Encodes messages in the form our peers expect: the generated serializer's bytes (fields in
// ascending number order, repeated numbers packed, optional fields whenever set), except that a
// map entry leaves out its key or value when that is the default, which the generated serializer
// would write. Map entries follow the map's iteration order, which is unspecified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <google/protobuf/message.h>

namespace nolt::protobuf {

// Writes the encoding of `message` at the start of `out`, which holds at least
// message.ByteSizeLong() bytes (a call made just before: the sizes it caches are used); the
// number of bytes written, at most that many.
std::size_t encode_into(const google::protobuf::Message& message, std::span<std::uint8_t> out);

// Appends the encoding of `message` to `out`.
void append_encoded(const google::protobuf::Message& message, std::string& out);

std::string encode_to_bytes(const google::protobuf::Message& message);

// The exact number of bytes append_encoded writes.
std::size_t encoded_length(const google::protobuf::Message& message);

}  // namespace nolt::protobuf
