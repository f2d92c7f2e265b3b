// The one protobuf decoder of requests and answers. It checks the bytes against the message's
// descriptor under our decoding rules (varint and key limits, wire types of known fields, lengths,
// UTF-8 of text, a nesting budget of 100 for embedded messages and skipped groups), and only then
// fills the generated message; the types of filled_types.h it fills itself in the same pass.
// Unknown fields are skipped and never kept. On failure the error
// names the fault and the fields leading to it, innermost first; the message is then in an
// unspecified state and must be discarded. Decoding never crashes on any input and allocates
// nothing beyond what the message holds.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "common/core/error.h"

namespace nolt::protobuf {

struct DecodePathEntry {
  std::string_view message;  // "SeriesRef"
  std::string_view field;    // "project_id", or the oneof's name for a oneof member

  friend bool operator==(const DecodePathEntry&, const DecodePathEntry&) = default;
};

struct DecodeError {
  std::string description;            // "invalid string value: data is not UTF-8 encoded"
  std::vector<DecodePathEntry> path;  // innermost first

  // "SeriesRef.project_id: ChartRequest.y_series: invalid string value: ..."
  std::string to_string() const;
};

// Decodes `bytes` into `message`, merging with what it already holds: a scalar takes the last
// value, embedded messages merge, repeated fields append, map keys take the new value.
std::expected<void, DecodeError> merge_message(google::protobuf::Message& message,
                                               std::string_view bytes);

template <typename M>
std::expected<M, DecodeError> decode_message(std::string_view bytes) {
  M message;
  NOLT_TRY(merge_message(message, bytes));
  return message;
}

}  // namespace nolt::protobuf
