// The generated message types the reader fills itself, in the pass that checks their bytes,
// instead of checking them first and then handing them to the generated parser: the ingest
// batch, which arrives hundreds of thousands of points a second. Each store does what the
// generated parser does with its field.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "common/protobuf/message_plan.h"

namespace nolt::protobuf {

struct FilledType {
  const google::protobuf::Message* prototype;  // the generated default instance
  std::span<const std::pair<std::uint32_t, FieldStore>> stores;  // by field number
};

// The type's stores when the reader fills it itself; nullptr otherwise.
const FilledType* filled_type(const google::protobuf::Descriptor& descriptor);

}  // namespace nolt::protobuf
