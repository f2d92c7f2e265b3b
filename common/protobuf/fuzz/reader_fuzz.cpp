// Fuzz target of the reader. The first byte picks the message type, the rest is the input. Beside
// "never crash", it checks that every refusal is one of the decoding failures peers are told
// about, that what the reader accepts re-encodes to itself, and that wherever libprotobuf's parser
// accepts the same bytes, both read the same message (our rules are stricter, so only that
// direction is checked).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "common/protobuf/reader.h"
#include "common/protobuf/tests/case_file.h"
#include "common/protobuf/writer.h"

namespace {

namespace pb = google::protobuf;

void check(bool ok, const char* what, const pb::Descriptor* d) {
  if (ok) return;
  std::fprintf(stderr, "reader fuzz: %s (%s)\n", what, d->full_name().c_str());
  std::abort();
}

// The fault descriptions of the decoding rules; anything else (the generated parser refusing what
// the checks let through, say) is a reader fault.
bool is_decoding_failure(const std::string& description) {
  static const std::regex known(
      "invalid varint|buffer underflow|invalid key value: [0-9]+|invalid wire type value: [67]|"
      "invalid tag value: 0|delimited length exceeded|"
      "invalid string value: data is not UTF-8 encoded|unexpected end group tag|"
      "recursion limit reached|"
      "invalid wire type: (Varint|SixtyFourBit|LengthDelimited|StartGroup|EndGroup|ThirtyTwoBit) "
      "\\(expected (Varint|SixtyFourBit|LengthDelimited|ThirtyTwoBit)\\)");
  return std::regex_match(description, known);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto types = nolt::testing::all_message_types();
  if (size == 0) return 0;
  const pb::Descriptor* d = types[data[0] % types.size()];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);

  std::unique_ptr<pb::Message> ours(prototype->New());
  auto r = nolt::protobuf::merge_message(*ours, bytes);
  if (!r) {
    check(is_decoding_failure(r.error().description), "failure outside the decoding rules", d);
    return 0;
  }
  const std::string canonical = nolt::testing::canonical_bytes(*ours);

  std::unique_ptr<pb::Message> again(prototype->New());
  check(nolt::protobuf::merge_message(*again, nolt::protobuf::encode_to_bytes(*ours)).has_value(),
        "own encoding refused", d);
  check(nolt::testing::canonical_bytes(*again) == canonical, "own encoding reads differently", d);

  std::unique_ptr<pb::Message> theirs(prototype->New());
  if (theirs->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    theirs->DiscardUnknownFields();
    check(nolt::testing::canonical_bytes(*theirs) == canonical, "libprotobuf reads differently", d);
  }
  return 0;
}
