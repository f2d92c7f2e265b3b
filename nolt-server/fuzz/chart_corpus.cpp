// The chart fuzz target's seeds: each smoothing kind on the step and timestamp axes, log buckets,
// x-series maps with non-finite and signed-zero values, frontiers, tagged series and extreme steps.
#include <string>
#include <vector>

#include "common/testing/fuzz_driver.h"

namespace {

// flags, kind, window, alpha selector, alpha, poly, target, [step_min][step_max], series count,
// then per series: run, tag count, frontier present, watermark, point count and the points.
std::string seed(unsigned char flags, unsigned char kind, unsigned char target,
                 const std::string& series) {
  std::string s;
  s += static_cast<char>(flags);
  s += static_cast<char>(kind);
  s += static_cast<char>(5);    // window
  s += static_cast<char>(1);    // alpha from one byte
  s += static_cast<char>(128);  // alpha
  s += static_cast<char>(2);    // poly order
  s += static_cast<char>(target);
  if ((flags & 16) != 0) s += static_cast<char>(2);
  if ((flags & 32) != 0) s += std::string("\x28\x00", 2);
  s += series;
  return s;
}

// count points of one series with steps one apart; `tag` 0 for untagged, else >= 128.
std::string points(int count, unsigned char tag, unsigned char inserted_from) {
  std::string s;
  s += static_cast<char>(0);  // run
  s += static_cast<char>(0);  // no listed tags
  s += static_cast<char>(1);  // frontier present
  s += static_cast<char>(50);
  s += static_cast<char>(count);
  for (int i = 0; i < count; ++i) {
    s += static_cast<char>(tag);
    s += static_cast<char>(2);  // step + 1
    s += static_cast<char>(0);  // timestamp from the step
    s += static_cast<char>(i);
    s += static_cast<char>(inserted_from + i);
    s += static_cast<char>(64);  // value byte selector
    s += static_cast<char>(100 + i % 7);
    s += static_cast<char>(i % 3 == 0 ? 0 : 1);  // x-series value present
    s += static_cast<char>(i % 5 == 0 ? 0 : 90);
    if (i % 5 == 0)
      s += std::string("\x00\x00\x00\x00\x00\x00\xf8\x7f", 8);  // NaN x
    else
      s += static_cast<char>(i);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  nolt::testing::FuzzCorpus corpus;
  for (unsigned char kind = 0; kind < 5; ++kind) {
    for (unsigned char flags : {0, 1, 3, 4, 8, 12, 64, 65, 80, 112, 192, 255}) {
      for (unsigned char target : {0, 3, 40}) {
        corpus.seeds.push_back(
            seed(flags, kind, target, std::string(1, '\x01') + points(30, 0, 30)));
        corpus.seeds.push_back(seed(
            flags, kind, target, std::string(1, '\x02') + points(20, 130, 40) + points(12, 0, 45)));
      }
    }
  }
  corpus.dictionary = {std::string(1, '\xff'),
                       std::string("\x00\x00\x00\x00\x00\x00\xf0\x7f", 8),
                       std::string("\x00\x00\x00\x00\x00\x00\x00\x80", 8),
                       std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8),
                       std::string("\x00\x00\xc0\x7f", 4),
                       std::string(1, '\x80')};
  return nolt::testing::run_fuzz_corpus(argc, argv, std::move(corpus));
}
