// How a smoother reads a row's x values: as they are (Plain), as equally spaced points
// (Uniform), or as irregular positions measured in a unit step (Spaced). The unit of a Spaced
// plan is always a positive normal f64: it travels pinned back to later queries by its bits.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proto/nolt.pb.h"

namespace nolt_server::chart {

enum class SpacingMode : std::uint32_t { Plain = 0, Uniform = 1, Spaced = 2 };

struct SpacingPlan {
  SpacingMode mode = SpacingMode::Plain;
  double unit = 1.0;  // read only by Spaced
  bool operator==(const SpacingPlan&) const = default;
};

// x[i + 1] - x[i]; empty for fewer than two values.
std::vector<double> x_differences(std::span<const double> x);

// x ascending: the row's x values.
SpacingPlan plan_spacing(nolt::SmoothingKind kind, bool timestamp_axis, std::span<const double> x);

}  // namespace nolt_server::chart
