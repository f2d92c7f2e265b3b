#include "common/testing/fuzz_driver.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>

namespace nolt::testing {
namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const unsigned char*>(input.data()), input.size());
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

std::string mutate(std::string s, const FuzzCorpus& corpus, std::mt19937_64& rng) {
  for (int n = 1 + rng() % 4; n > 0; --n) {
    const std::size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 7) {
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
      case 5:
        if (!corpus.dictionary.empty())
          s.insert(at, corpus.dictionary[rng() % corpus.dictionary.size()]);
        break;
      default: {
        const std::string& other = corpus.seeds[rng() % corpus.seeds.size()];
        if (!other.empty()) s.insert(at, other.substr(rng() % other.size()));
      }
    }
  }
  return s;
}

}  // namespace

int run_fuzz_corpus(int argc, char** argv, FuzzCorpus corpus) {
  for (int i = 1; i < argc; ++i) add_file_seeds(argv[i], corpus.seeds);
  if (corpus.seeds.empty()) corpus.seeds.emplace_back();
  for (const std::string& s : corpus.seeds) run(s);

  std::mt19937_64 rng(42);
  const char* env = std::getenv("NOLT_FUZZ_ITERATIONS");
  const long iterations = env ? std::atol(env) : 200000;
  for (long i = 0; i < iterations; ++i) {
    run(mutate(corpus.seeds[rng() % corpus.seeds.size()], corpus, rng));
  }
  std::cout << "ran " << corpus.seeds.size() << " seeds and " << iterations << " mutations\n";
  return 0;
}

}  // namespace nolt::testing
