// Random charts for the property tests: every axis, smoother, resolution and tag layout, with
// the points a client held (inserted at or before kRandomChartWatermark) and the same plus newer
// points at later steps.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "nolt-server/src/clickhouse/rows.h"
#include "proto/nolt.pb.h"

namespace nolt_server::chart::test {

using Points = std::vector<nolt_server::clickhouse::VersionedRawPoint>;

inline constexpr std::int64_t kRandomChartWatermark = 100;

struct RandomChart {
  nolt::ChartRequest request;
  std::vector<Points> old_points;  // per series, inserted at or before the watermark
  std::vector<Points> all_points;  // the same plus newer points with later steps
};

// Mostly finite values, sometimes NaN (one with a payload) or an infinity.
float random_value(std::mt19937_64& rng);

RandomChart random_chart(std::mt19937_64& rng);

}  // namespace nolt_server::chart::test
