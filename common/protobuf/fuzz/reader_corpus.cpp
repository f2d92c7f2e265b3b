// The reader fuzz target's seeds: the inputs of the reader's case tables and random encodings of
// random messages, each behind its message type byte.
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "common/protobuf/tests/case_file.h"
#include "common/protobuf/tests/random_message.h"
#include "common/testing/fuzz_driver.h"

namespace {

namespace pb = google::protobuf;
using nolt::testing::all_message_types;

char type_byte(const std::string& full_name) {
  const auto types = all_message_types();
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (types[i]->full_name() == full_name) return static_cast<char>(i);
  }
  throw std::invalid_argument("unknown type " + full_name);
}

std::vector<std::string> table_seeds() {
  std::vector<std::string> seeds;
  for (const auto& c : nolt::testing::read_cases("decode_cases.txt")) {
    seeds.push_back(type_byte(c.fields[0]) + nolt::testing::parse_hex(c.fields[1]));
  }
  for (const auto& c : nolt::testing::read_cases("wire_golden.txt")) {
    seeds.push_back(type_byte(c.fields[0]) + nolt::testing::parse_hex(c.fields[2]));
  }
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  pb::SetLogHandler(nullptr);  // libprotobuf logs each UTF-8 refusal; not useful here
  std::vector<std::string> seeds = table_seeds();
  std::mt19937_64 rng(42);
  const auto types = all_message_types();
  for (std::size_t i = 0; i < types.size() * 20; ++i) {
    const pb::Descriptor* d = types[i % types.size()];
    std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
    nolt::testing::fill_random(*m, rng);
    seeds.push_back(static_cast<char>(i % types.size()) +
                    nolt::testing::scrambled_encoding(*m, rng));
  }
  return nolt::testing::run_fuzz_corpus(argc, argv, {std::move(seeds), {}});
}
