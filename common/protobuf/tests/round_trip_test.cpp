// The reader against libprotobuf's own parser and against the messages behind random encodings,
// for every message type of the schema.
#include <gtest/gtest.h>

#include "common/protobuf/reader.h"
#include "common/protobuf/tests/case_file.h"
#include "common/protobuf/tests/random_message.h"
#include "common/protobuf/writer.h"

namespace nolt::protobuf {
namespace {

namespace pb = google::protobuf;

// Each test seeds its generator with its own constant, so a failure comes back on the next run
// with the same build.
constexpr int kMessagesPerType = 300;

std::unique_ptr<pb::Message> new_of(const pb::Descriptor* d) {
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// A random message as libprotobuf itself reads it back (map keys deduplicated and so on).
std::unique_ptr<pb::Message> random_message(const pb::Descriptor* d, std::mt19937_64& rng) {
  auto raw = new_of(d);
  testing::fill_random(*raw, rng);
  auto m = new_of(d);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(m->ParseFromString(raw->SerializeAsString()));
  return m;
}

std::string ours(const pb::Descriptor* d, const std::string& bytes) {
  auto m = new_of(d);
  auto r = merge_message(*m, bytes);
  // The error takes the place of the bytes, so a failed decode shows up in the caller's comparison
  // with its reason.
  if (!r) return "failed: " + r.error().to_string();
  return testing::canonical_bytes(*m);
}

TEST(RoundTrip, GeneratedBytesDecodeAsLibprotobufDecodesThem) {
  std::mt19937_64 rng(1);
  for (const pb::Descriptor* d : testing::all_message_types()) {
    for (int i = 0; i < kMessagesPerType; ++i) {
      auto m = random_message(d, rng);
      const std::string expect = testing::canonical_bytes(*m);
      // The same message is read from two encoders: first libprotobuf's bytes, then those of our
      // own writer.
      ASSERT_EQ(ours(d, m->SerializeAsString()), expect)
          << d->name() << " " << m->ShortDebugString();
      ASSERT_EQ(ours(d, encode_to_bytes(*m)), expect) << d->name() << " " << m->ShortDebugString();
      // The length is computed separately from the encoding, so the two must be held to agree.
      ASSERT_EQ(encoded_length(*m), encode_to_bytes(*m).size()) << d->name();
    }
  }
}

TEST(RoundTrip, ScrambledEncodingsDecodeToTheMessageBehindThem) {
  std::mt19937_64 rng(2);
  for (const pb::Descriptor* d : testing::all_message_types()) {
    for (int i = 0; i < kMessagesPerType; ++i) {
      auto m = random_message(d, rng);
      const std::string expect = testing::canonical_bytes(*m);
      // The default options allow keys and lengths of up to ten bytes, so only our reader is run
      // on these bytes.
      const std::string bytes = testing::scrambled_encoding(*m, rng);
      ASSERT_EQ(ours(d, bytes), expect) << d->name() << " " << m->ShortDebugString() << "\n"
                                        << testing::to_hex(bytes);
    }
  }
}

// Keys and lengths of at most five bytes: libprotobuf reads these too, which shows the random
// encodings mean what the previous test takes them to mean.
TEST(RoundTrip, ScrambledEncodingsLibprotobufCanReadAgree) {
  std::mt19937_64 rng(3);
  const testing::ScrambleOptions options{.unknown_fields = true, .long_keys_and_lengths = false};
  for (const pb::Descriptor* d : testing::all_message_types()) {
    for (int i = 0; i < kMessagesPerType; ++i) {
      auto m = random_message(d, rng);
      const std::string bytes = testing::scrambled_encoding(*m, rng, options);
      auto theirs = new_of(d);
      ASSERT_TRUE(theirs->ParseFromString(bytes)) << d->name() << " " << testing::to_hex(bytes);
      // libprotobuf keeps unknown fields and would write them out again, while our reader drops
      // them; without this call the canonical bytes would differ.
      theirs->DiscardUnknownFields();
      // Compared with what libprotobuf read from the same bytes, not with m, so that both parsers
      // judge the encoding independently.
      ASSERT_EQ(ours(d, bytes), testing::canonical_bytes(*theirs))
          << d->name() << " " << testing::to_hex(bytes);
    }
  }
}

// Applies the same bytes to two equal messages, one through each parser. Both start out filled, so
// scalars get overwritten, embedded messages merge and repeated fields append.
TEST(RoundTrip, MergingIntoAHeldMessageFollowsTheMergeRules) {
  std::mt19937_64 rng(4);
  for (const pb::Descriptor* d : testing::all_message_types()) {
    for (int i = 0; i < 50; ++i) {
      auto held = random_message(d, rng);
      auto incoming = random_message(d, rng);
      const std::string bytes = incoming->SerializeAsString();
      auto theirs = new_of(d);
      // The copy must be taken before merge_message below changes held.
      theirs->CopyFrom(*held);
      ASSERT_TRUE(theirs->MergeFromString(bytes));
      auto r = merge_message(*held, bytes);
      // On failure held is in an unspecified state, so the comparison that follows only makes
      // sense after success.
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      ASSERT_EQ(testing::canonical_bytes(*held), testing::canonical_bytes(*theirs)) << d->name();
    }
  }
}

}  // namespace
}  // namespace nolt::protobuf
