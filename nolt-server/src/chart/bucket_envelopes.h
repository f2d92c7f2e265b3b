// Which buckets become one band column and which keep their x values as columns of their own,
// with the x envelope of every bucket.
#pragma once

#include <cstdint>
#include <vector>

#include "nolt-server/src/chart/buckets.h"

namespace nolt_server::chart {

struct BucketEnvelopes {
  std::vector<std::uint8_t> wide;  // per bucket: becomes one band column
  std::vector<double> env_min;     // per bucket: smallest x placed; +inf while empty
  std::vector<double> env_max;     // per bucket: largest x placed; -inf while empty
  std::vector<double> exact_x;     // ascending, distinct: x values that are columns of their own
  BucketSpec spec;
};

BucketEnvelopes bucket_envelopes(XArrays xs, const BucketSpec& spec, bool steps_axis);

}  // namespace nolt_server::chart
