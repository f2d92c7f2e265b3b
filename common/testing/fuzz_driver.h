// Runs a libFuzzer-style target without libFuzzer. The target defines LLVMFuzzerTestOneInput as
// for libFuzzer and aborts on a fault; its main hands its seeds to run_fuzz_corpus, which runs
// the target over them and over any files (or folders of files) named on the command line, then
// over NOLT_FUZZ_ITERATIONS (default 200000) random mutations of them, from a fixed seed so that a
// failure repeats.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size);

namespace nolt::testing {

struct FuzzCorpus {
  std::vector<std::string> seeds;
  // Byte strings the mutations insert whole (libFuzzer's -dict): the target's syntax.
  std::vector<std::string> dictionary;
};

// Returns main's exit code.
int run_fuzz_corpus(int argc, char** argv, FuzzCorpus corpus);

}  // namespace nolt::testing
