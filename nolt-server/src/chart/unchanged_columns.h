// How many leading columns of a bucketed layout with band columns a client already holds
// unchanged: the columns identical in the previous and the current layout and untouched by a
// point that counts (mark 1, or mark 2 in a series the client holds). Never more: a column
// counted here is not resent.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nolt-server/src/chart/bucket_envelopes.h"

namespace nolt_server::chart {

using MarkArrays = std::span<const std::span<const std::uint8_t>>;

// Both layouts' specs agree in kind, levels, zero shift and offset (log) or origin, width and
// offset (linear); their bucket counts may differ. held: per series, some mark is not 2.
std::uint64_t count_unchanged_bucket_columns(const BucketEnvelopes& previous,
                                             const BucketEnvelopes& current, XArrays xs,
                                             MarkArrays change_marks,
                                             const std::vector<bool>& held);

}  // namespace nolt_server::chart
