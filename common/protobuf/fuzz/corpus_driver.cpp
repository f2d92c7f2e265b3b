// Runs the fuzz target without libFuzzer: over the inputs of the reader's case tables, random
// encodings of random messages and any files named on the command line, then over a bounded
// number of random mutations of them (NOLT_FUZZ_ITERATIONS, default 200000; fixed seed).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "common/protobuf/tests/case_file.h"
#include "common/protobuf/tests/random_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace pb = google::protobuf;
using nolt::test::all_message_types;

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

char type_byte(const std::string& full_name) {
  const auto types = all_message_types();
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (types[i]->full_name() == full_name) return static_cast<char>(i);
  }
  throw std::invalid_argument("unknown type " + full_name);
}

std::vector<std::string> table_seeds() {
  std::vector<std::string> seeds;
  for (const auto& c : nolt::test::read_cases("decode_cases.txt")) {
    seeds.push_back(type_byte(c.fields[0]) + nolt::test::parse_hex(c.fields[1]));
  }
  for (const auto& c : nolt::test::read_cases("wire_golden.txt")) {
    seeds.push_back(type_byte(c.fields[0]) + nolt::test::parse_hex(c.fields[2]));
  }
  return seeds;
}

void add_file_seeds(const std::filesystem::path& path, std::vector<std::string>& seeds) {
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::directory_iterator(path))
      add_file_seeds(entry, seeds);
    return;
  }
  std::ifstream in(path, std::ios::binary);
  seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  for (int n = 1 + rng() % 4; n > 0; --n) {
    const std::size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[at] = static_cast<char>(rng());
        break;
      case 1:
        if (!s.empty()) s[at] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 2:
        s.insert(at, 1, static_cast<char>(rng()));
        break;
      case 3:
        if (!s.empty()) s.erase(at, 1 + rng() % 4);
        break;
      case 4:
        if (!s.empty()) s.insert(at, s.substr(at, 1 + rng() % 8));
        break;
      default: {
        const std::string& other = seeds[rng() % seeds.size()];
        if (other.size() > 1) s.insert(at, other.substr(1 + rng() % (other.size() - 1)));
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  pb::SetLogHandler(nullptr);  // libprotobuf logs each UTF-8 refusal; not useful here
  std::vector<std::string> seeds = table_seeds();
  for (int i = 1; i < argc; ++i) add_file_seeds(argv[i], seeds);
  std::mt19937_64 rng(42);
  const auto types = all_message_types();
  for (std::size_t i = 0; i < types.size() * 20; ++i) {
    const pb::Descriptor* d = types[i % types.size()];
    std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
    nolt::test::fill_random(*m, rng);
    seeds.push_back(static_cast<char>(i % types.size()) + nolt::test::scrambled_encoding(*m, rng));
  }
  for (const std::string& s : seeds) run(s);

  const char* env = std::getenv("NOLT_FUZZ_ITERATIONS");
  const long iterations = env ? std::atol(env) : 200000;
  for (long i = 0; i < iterations; ++i) run(mutate(seeds[rng() % seeds.size()], seeds, rng));
  std::cout << "ran " << seeds.size() << " seeds and " << iterations << " mutations\n";
  return 0;
}
