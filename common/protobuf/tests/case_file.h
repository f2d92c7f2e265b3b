// Test helpers: case tables kept as text beside the tests ("field | field | field" per line,
// '#' comments), hex byte strings with a repeat form ("0b*100"), and message lookup by full name.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

namespace nolt::testing {

struct CaseLine {
  int line = 0;
  std::vector<std::string> fields;  // split at '|', trimmed
};
void PrintTo(const CaseLine& c, std::ostream* os);

// Reads the cases of tests/<name>; fails the calling test when the file cannot be read.
std::vector<CaseLine> read_cases(const std::string& name);

// "0a 02 ff", "0b*3 0c*3"; throws std::invalid_argument on a malformed token.
std::string parse_hex(std::string_view text);
std::string to_hex(std::string_view bytes);

// A new default instance of the generated message with this full name ("nolt.ChartRequest").
std::unique_ptr<google::protobuf::Message> new_message(const std::string& full_name);
// The message from text format; throws std::invalid_argument when the text does not parse.
std::unique_ptr<google::protobuf::Message> message_from_text(const std::string& full_name,
                                                             const std::string& text);
// Deterministic encoding (map entries sorted): equal bytes mean equal messages, NaN bits included.
std::string canonical_bytes(const google::protobuf::Message& m);

// Every top-level message type of our schema files.
std::vector<const google::protobuf::Descriptor*> all_message_types();

}  // namespace nolt::testing
