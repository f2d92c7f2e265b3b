// The per-request plan of a chart: resolved step range, read range widened by the smoothing
// margin, axis flags and the effective smoothing parameters. Plain data, built once per request
// and read by every later stage. Request fields arrive unvalidated; every value gets a plan.
#pragma once

#include <cstdint>

#include "proto/nolt.pb.h"

namespace nolt_server::chart {

struct ChartPlan {
  std::uint32_t target_resolution = 0;
  bool steps_axis = false;
  bool log_buckets = false;
  bool zero_shift_allowed = false;
  std::int64_t step_min = 0;
  std::int64_t step_max = 0;
  std::int64_t read_step_min = 0;
  std::int64_t read_step_max = 0;
  double alpha = 0;
  std::uint64_t influence_radius = 0;
  std::uint32_t window = 0;
  std::uint32_t poly_order = 0;
  nolt::SmoothingKind algorithm = nolt::None;
  bool use_timestamp_axis = false;
  bool relative_time = false;
  bool smoothing_active = false;
  bool pins_spacing = false;
  bool same_metric = false;
  bool same_run = false;
};

inline constexpr std::uint32_t max_smoothing_window = 4096;

// Steps below step_min that an Ema needs for its first shown value.
std::int64_t ema_read_margin(double alpha);

ChartPlan build_chart_plan(const nolt::ChartRequest& request);

}  // namespace nolt_server::chart
