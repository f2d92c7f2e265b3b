// The marks of held points whose smoothed value newer points may change: those within the
// smoother's reach of a new point, and those after the point where a causal or block-anchored
// smoother restarts. Marks 1 and 2 are never changed, only 0 becomes 1.
#pragma once

#include <cstdint>
#include <span>

#include "nolt-server/src/chart/smoothing.h"
#include "nolt-server/src/chart/spacing_plan.h"
#include "proto/nolt.pb.h"

namespace nolt_server::chart {

// Held points within `radius` indices of a new point (either side), or, with a Spaced plan,
// within unit * radius of it in x.
void mark_influenced_points(std::span<std::uint8_t> marks, std::span<const double> x,
                            std::uint64_t radius, const SpacingPlan& spacing);

// Held points at or after the index where the smoother restarts for the first new point.
void mark_restarted_points(std::span<std::uint8_t> marks, nolt::SmoothingKind kind,
                           const SpacingPlan& spacing, const SmoothingParams& params);

}  // namespace nolt_server::chart
