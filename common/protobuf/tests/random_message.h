// Random messages of any generated type, and random encodings of them that a decoder must read
// back to the same message: fields interleaved, scalars preceded by values they overwrite,
// embedded messages split into occurrences that merge, repeated numbers packed and unpacked, map
// entries in any form, padded varints and keys, and unknown fields (groups too) in between.
#pragma once

#include <memory>
#include <random>
#include <string>

#include <google/protobuf/message.h>

namespace nolt::testing {

struct ScrambleOptions {
  bool unknown_fields = true;
  // Keys and lengths longer than five bytes, which libprotobuf's parser refuses.
  bool long_keys_and_lengths = true;
};

void fill_random(google::protobuf::Message& m, std::mt19937_64& rng, int depth = 0);
std::string scrambled_encoding(const google::protobuf::Message& m, std::mt19937_64& rng,
                               const ScrambleOptions& options = {});

}  // namespace nolt::testing
